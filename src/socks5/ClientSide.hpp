#pragma once

// The client's half of SOCKS version 5: what a client sends the server in
// one go, how long the rest of a request or reply is, and what a reply says.
// tlsocks-connect speaks it to the server, and reads its local clients'
// requests with the same offsets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace socks5
{
/// Offsets within a request and within a reply, which share their layout:
/// VER, CMD or REP, RSV, ATYP, then the address and the port.
inline constexpr std::size_t messageVersion = 0;
inline constexpr std::size_t messageCode = 1; ///< CMD of a request, REP of a reply
inline constexpr std::size_t messageReserved = 2;
inline constexpr std::size_t messageAddressType = 3;
/// The first address byte (a domain name's LEN) is `requestFirstAddressByte`.
/// Offsets within a greeting and within the method selection.
inline constexpr std::size_t greetingVersion = 0;
inline constexpr std::size_t selectedMethod = 1;
/// Offsets within the login status.
inline constexpr std::size_t statusVersion = 0;
inline constexpr std::size_t statusCode = 1;

/// The bytes of a request or reply after its 5-byte head, by its address
/// type: the rest of the address and the port; 0 for an unknown type.
std::size_t tailSize(std::uint8_t addressType, std::uint8_t firstAddressByte);

/// RFC 1928's words for a reply code ("connection refused"), or "reply N".
std::string replyText(std::uint8_t code);

/// The destination of a whole request: "name:443", "10.0.0.1:80" or "[::1]:80".
std::string destinationText(std::span<const std::uint8_t> request);

/// What a client that logs in with user name and password sends at once:
/// the greeting with that one method, the login, and the request. An IPv6
/// address goes as its text in the domain form, which the server reads as
/// an address and never asks a name server about. An empty user name: the
/// greeting offers "no authentication" alone and no login follows (a client
/// the server knows by its TLS certificate).
std::vector<std::uint8_t> clientOpening(std::string_view userName, std::string_view password,
                                        std::span<const std::uint8_t> request);
} // namespace socks5
