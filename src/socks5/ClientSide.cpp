/*
 * Builds the bytes a SOCKS5 client sends and turns requests and reply codes into text for people.
 * The functions keep no state and work on raw message bytes at the shared offsets. A reader takes
 * the 5-byte head first, asks tailSize how much follows, and only then has the whole request that
 * destinationText and clientOpening expect; neither checks its length.
 */
#include "socks5/ClientSide.hpp"

#include "socks5/Socks5.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <iterator>

namespace socks5
{
namespace
{
// Lets the enumerators serve as case labels against a raw wire byte, which may hold a value
// outside the enum.
constexpr std::uint8_t byte(AddressType t) { return static_cast<std::uint8_t>(t); }

/// The IPv6 address of a request, whose head says it holds one.
boost::asio::ip::address_v6 ipv6Address(std::span<const std::uint8_t> request)
{
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(request.begin() + requestFirstAddressByte, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
}
} // namespace

std::size_t tailSize(std::uint8_t addressType, std::uint8_t firstAddressByte)
{
    switch (addressType)
    {
    case byte(AddressType::ipv4):
        return ipv4TailSize;
    case byte(AddressType::domainName):
        // The head already holds the length byte, so the whole name and the port remain: 11 + 2 =
        // 13 for example.com. Even an empty name gives 2, so 0 is left to mean an unknown type.
        return std::size_t{firstAddressByte} + 2;
    case byte(AddressType::ipv6):
        // The first of the sixteen address bytes came with the head.
        return 15 + 2;
    default:
        return 0;
    }
}

std::string replyText(std::uint8_t code)
{
    // Indexed by the reply code itself, so the order matters: 5 is "connection refused", and 9 is
    // past the end and becomes "reply 9".
    static const char* const texts[] = {
        "succeeded",          "general failure",        "not allowed by the server's rules",
        "network unreachable", "host unreachable",      "connection refused",
        "time limit expired", "command not supported", "address type not supported",
    };
    if (code < std::size(texts))
        return texts[code];
    return "reply " + std::to_string(code);
}

std::string destinationText(std::span<const std::uint8_t> request)
{
    // The port is the last two bytes whatever the address type: 1 and 187 give 256 + 187 = 443.
    const std::size_t portAt = request.size() - 2;
    const std::string port = std::to_string(request[portAt] * 256 + request[portAt + 1]);
    const std::uint8_t* address = request.data() + requestFirstAddressByte;
    switch (request[messageAddressType])
    {
    case byte(AddressType::ipv4):
        return dottedDecimal({address[0], address[1], address[2], address[3]}) + ":" + port;
    case byte(AddressType::ipv6):
        // The brackets keep the colons of the address apart from the one before the port.
        return "[" + ipv6Address(request).to_string() + "]:" + port;
    default:
        // The first byte is the name's length and the text starts after it. Types other than IPv4
        // and IPv6 are all read this way.
        return std::string(reinterpret_cast<const char*>(address) + 1, address[0]) + ":" + port;
    }
}

std::vector<std::uint8_t> clientOpening(std::string_view userName, std::string_view password,
                                        std::span<const std::uint8_t> request)
{
    const bool login = !userName.empty();
    // Version, a count of one method, and that method.
    std::vector<std::uint8_t> opening{version, 1,
                                      static_cast<std::uint8_t>(login ? Method::userPassword : Method::noAuth)};
    if (login)
    {
        const auto credentials = buildLoginRequest(userName, password);
        opening.insert(opening.end(), credentials.begin(), credentials.end());
    }
    if (request[messageAddressType] == byte(AddressType::ipv6))
    {
        const std::string text = ipv6Address(request).to_string();
        // The command is carried over from the request. For ::1 the length is 3, and the request
        // shrinks from 22 bytes to 5 + 3 + 2 = 10. The longest IPv6 text is far below the 255 a
        // length byte can hold.
        const std::uint8_t head[] = {version, request[messageCode], reserved, byte(AddressType::domainName),
                                     static_cast<std::uint8_t>(text.size())};
        opening.insert(opening.end(), std::begin(head), std::end(head));
        opening.insert(opening.end(), text.begin(), text.end());
        opening.insert(opening.end(), request.end() - 2, request.end());
    }
    else
        opening.insert(opening.end(), request.begin(), request.end());
    return opening;
}
} // namespace socks5
