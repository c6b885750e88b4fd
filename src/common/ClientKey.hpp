#pragma once

#include "common/Net.hpp"

#include <algorithm>

/// IPv6 clients are counted by this many leading bits unless the operator
/// says otherwise: a /64 is what one subscriber or one cloud machine gets,
/// so its addresses are one client's, not 2^64 clients'.
constexpr unsigned defaultIpv6ClientPrefix = 64;

/// The address a client is counted under, by the caps and by the login
/// verifier's fair share: an IPv4 address (also one written IPv4-mapped) as
/// it is; an IPv6 address cut to its first `ipv6Prefix` bits (1 to 128).
inline asio::ip::address clientKey(const asio::ip::address& address,
                                   unsigned ipv6Prefix = defaultIpv6ClientPrefix)
{
    const asio::ip::address plain = unmapped(address);
    if (plain.is_v4())
        return plain;
    auto bytes = plain.to_v6().to_bytes();
    const unsigned bits = std::min(ipv6Prefix, 128u);
    for (unsigned i = 0; i < bytes.size(); ++i)
    {
        const unsigned kept = bits > i * 8 ? std::min(bits - i * 8, 8u) : 0;
        bytes[i] &= static_cast<unsigned char>(0xFF00u >> kept);
    }
    return asio::ip::address_v6(bytes);
}
