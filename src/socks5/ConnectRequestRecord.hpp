#pragma once

#include <array>
#include <cstdint>
#include <string>

/// Destination of one CONNECT request, as the client named it.
struct ConnectRequestRecord
{
    /// Domain name bytes as received, the dotted decimal text of an IPv4
    /// address, or the text of an IPv6 address (RFC 5952: 2001:db8::1).
    std::string host;
    /// Destination port in host byte order.
    std::uint16_t port = 0;
};

/// The four address bytes of an IPv4 request, in wire order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;

/// The sixteen address bytes of an IPv6 request, in wire order.
using Ipv6Bytes = std::array<std::uint8_t, 16>;
