#pragma once

// The PROXY protocol headers a load balancer sends ahead of a client's bytes
// (HAProxy's PROXY protocol, versions 1 and 2), written out by hand from the
// protocol: the unit tests, the abuse storm and the load client build them
// here, never with the proxy's own decoder, so that a mistake there cannot
// hide itself by being made on both sides. Malformed headers are made from
// these plus edits (a length of the caller's choice, a byte changed).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxyheader
{
using Bytes = std::vector<std::uint8_t>;

/// The twelve bytes that open every version 2 header.
inline Bytes signature()
{
    return {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
}

/// Version 2's thirteenth byte: the version (2) and the command.
constexpr std::uint8_t local = 0x20; ///< the balancer's own connection (a health check)
constexpr std::uint8_t proxy = 0x21; ///< a relayed client's

/// Version 2's fourteenth byte: address family and transport.
constexpr std::uint8_t unspecified = 0x00;
constexpr std::uint8_t tcp4 = 0x11;
constexpr std::uint8_t tcp6 = 0x21;

/// A version 1 line: "PROXY TCP4 192.0.2.1 10.0.0.1 51234 8043\r\n" from
/// ("TCP4", "192.0.2.1 10.0.0.1 51234 8043"); "PROXY UNKNOWN\r\n" from
/// ("UNKNOWN", ""). The fields go as given, blanks and all.
inline Bytes v1(std::string_view protocol, std::string_view fields)
{
    std::string line = "PROXY ";
    line += protocol;
    if (!fields.empty())
        line.append(" ").append(fields);
    line += "\r\n";
    return Bytes(line.begin(), line.end());
}

/// A version 1 line from its parts: PROXY TCP4|TCP6 SOURCE DESTINATION
/// SOURCE-PORT DESTINATION-PORT.
inline Bytes v1(std::string_view protocol, const std::string& source, const std::string& destination,
                std::uint16_t sourcePort, std::uint16_t destinationPort)
{
    return v1(protocol, source + " " + destination + " " + std::to_string(sourcePort) + " " +
                            std::to_string(destinationPort));
}

/// A port in network byte order.
inline std::array<std::uint8_t, 2> portBytes(std::uint16_t port)
{
    return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

/// An address block: source, destination, source port, destination port.
template <std::size_t N>
Bytes addressBlock(const std::array<std::uint8_t, N>& source, const std::array<std::uint8_t, N>& destination,
                   std::uint16_t sourcePort, std::uint16_t destinationPort)
{
    Bytes out(source.begin(), source.end());
    out.insert(out.end(), destination.begin(), destination.end());
    for (std::uint16_t port : {sourcePort, destinationPort})
    {
        const auto p = portBytes(port);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/// The block of TCP over IPv4 (family tcp4).
inline Bytes ipv4Block(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                       std::uint16_t sourcePort, std::uint16_t destinationPort)
{
    return addressBlock(source, destination, sourcePort, destinationPort);
}

/// The block of TCP over IPv6 (family tcp6).
inline Bytes ipv6Block(const std::array<std::uint8_t, 16>& source, const std::array<std::uint8_t, 16>& destination,
                       std::uint16_t sourcePort, std::uint16_t destinationPort)
{
    return addressBlock(source, destination, sourcePort, destinationPort);
}

/// One TLV after the addresses: type, length (two bytes), value.
inline Bytes tlv(std::uint8_t type, const Bytes& value)
{
    Bytes out{type, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size() & 0xFF)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes tlv(std::uint8_t type, std::string_view value)
{
    return tlv(type, Bytes(value.begin(), value.end()));
}

/// TLV types a balancer sends.
constexpr std::uint8_t authority = 0x02; ///< the server name the client asked for
constexpr std::uint8_t noop = 0x04;      ///< padding
constexpr std::uint8_t uniqueId = 0x05;

/// A version 2 header: the signature, `command` (local or proxy, or any
/// other byte for a malformed one), `family`, the length of what follows,
/// then the address block and the TLVs. `length` announces another length
/// than the bytes that follow (a malformed header); the bytes stay as given.
inline Bytes v2(std::uint8_t command, std::uint8_t family, const Bytes& block, const Bytes& tlvs = {},
                std::optional<std::uint16_t> length = std::nullopt)
{
    Bytes out = signature();
    const std::size_t size = length ? *length : block.size() + tlvs.size();
    out.push_back(command);
    out.push_back(family);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size & 0xFF));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), tlvs.begin(), tlvs.end());
    return out;
}
} // namespace proxyheader
