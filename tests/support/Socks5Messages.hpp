#pragma once

// The client side of the SOCKS5 dialogue (RFC 1928, with the user
// name/password method of RFC 1929), written out by hand from the protocol:
// the unit tests, the abuse storm and the load client build their messages
// here, never with the server's own encoders, so that a mistake there cannot
// hide itself by being made on both sides.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace socks5client
{
using Bytes = std::vector<std::uint8_t>;

/// Greeting offering one method: 05 01 METHOD.
inline Bytes greeting(std::uint8_t method)
{
    return {0x05, 0x01, method};
}

/// User name/password request: 01 ULEN UNAME PLEN PASSWD.
inline Bytes login(const std::string& user, const std::string& password)
{
    Bytes out;
    out.reserve(3 + user.size() + password.size());
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

/// A port in network byte order.
inline Bytes portBytes(std::uint16_t port)
{
    return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

/// CONNECT request naming a domain: 05 01 00 03 LEN NAME PORT.
inline Bytes connectDomain(const std::string& name, std::uint16_t port)
{
    Bytes out;
    out.reserve(7 + name.size());
    for (std::uint8_t b : {0x05, 0x01, 0x00, 0x03})
        out.push_back(b);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return out;
}

/// CONNECT request naming an IPv4 address: 05 01 00 01 ADDR PORT.
inline Bytes connectIpv4(std::array<std::uint8_t, 4> address, std::uint16_t port)
{
    return {0x05,       0x01,       0x00,       0x01,
            address[0], address[1], address[2], address[3],
            static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

/// The same, with the address as a number in host byte order (0x7F000001).
inline Bytes connectIpv4(std::uint32_t hostOrderAddress, std::uint16_t port)
{
    return connectIpv4({static_cast<std::uint8_t>(hostOrderAddress >> 24),
                        static_cast<std::uint8_t>(hostOrderAddress >> 16),
                        static_cast<std::uint8_t>(hostOrderAddress >> 8),
                        static_cast<std::uint8_t>(hostOrderAddress)},
                       port);
}

/// CONNECT request naming an IPv6 address: 05 01 00 04 ADDR PORT.
inline Bytes connectIpv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port)
{
    Bytes request(4 + address.size() + 2);
    request[0] = 0x05;
    request[1] = 0x01;
    request[3] = 0x04;
    std::copy(address.begin(), address.end(), request.begin() + 4);
    request[20] = static_cast<std::uint8_t>(port >> 8);
    request[21] = static_cast<std::uint8_t>(port & 0xFF);
    return request;
}

/// The proxy's success reply to a request: the request with REP (byte 1) 00.
inline Bytes replyTo(Bytes request)
{
    request[1] = 0x00;
    return request;
}

/// UDP ASSOCIATE naming the address and port the client sends from:
/// 05 03 00 01 ADDR PORT (zeros: not known yet).
inline Bytes udpAssociateIpv4(std::array<std::uint8_t, 4> address, std::uint16_t port)
{
    Bytes request = connectIpv4(address, port);
    request[1] = 0x03;
    return request;
}

/// UDP ASSOCIATE asking for datagrams inside the TLS connection: the name
/// udp-in-stream.tlsocks.invalid and the framing's version, 1, as the port.
inline Bytes udpAssociateInStream()
{
    Bytes request = connectDomain("udp-in-stream.tlsocks.invalid", 1);
    request[1] = 0x03;
    return request;
}

/// RFC 1928 UDP request header: RSV RSV FRAG 01 ADDR PORT.
inline Bytes datagramHeaderIpv4(std::array<std::uint8_t, 4> address, std::uint16_t port, std::uint8_t fragment = 0)
{
    Bytes header{0x00, 0x00, fragment, 0x01, address[0], address[1], address[2], address[3]};
    const Bytes portPart = portBytes(port);
    header.insert(header.end(), portPart.begin(), portPart.end());
    return header;
}

/// The same naming an IPv6 address: RSV RSV FRAG 04 ADDR PORT.
inline Bytes datagramHeaderIpv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port)
{
    Bytes header = connectIpv6(address, port);
    header[0] = 0x00;
    header[1] = 0x00;
    return header;
}

/// The same naming a domain: RSV RSV FRAG 03 LEN NAME PORT.
inline Bytes datagramHeaderDomain(const std::string& name, std::uint16_t port)
{
    Bytes header = connectDomain(name, port);
    header[0] = 0x00;
    header[1] = 0x00;
    header[2] = 0x00;
    return header;
}

/// A frame of the in-stream form: two bytes of length, then the datagram.
inline Bytes frame(const Bytes& datagram)
{
    Bytes out{static_cast<std::uint8_t>(datagram.size() >> 8), static_cast<std::uint8_t>(datagram.size() & 0xFF)};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}
} // namespace socks5client
