#pragma once

// SOCKS version 5 (RFC 1928) and its user name/password method (RFC 1929):
// wire constants, and the small pure functions that decide and decode each
// message. The session's handlers call these, and so does the fuzzer.

#include "socks5/ConnectRequestRecord.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace socks5
{
inline constexpr std::uint8_t version = 0x05;
inline constexpr std::uint8_t authVersion = 0x01;
inline constexpr std::uint8_t replySucceeded = 0x00;
inline constexpr std::uint8_t authSuccess = 0x00;
/// RFC 1929 STATUS of a refused login: any value but zero.
inline constexpr std::uint8_t authFailure = 0x01;
/// RSV of a request and of a reply: always zero.
inline constexpr std::uint8_t reserved = 0x00;

enum class Method : std::uint8_t
{
    noAuth = 0x00,
    gssapi = 0x01,
    userPassword = 0x02,
    noAcceptable = 0xFF,
};

enum class Command : std::uint8_t
{
    connect = 0x01,
    bind = 0x02,
    udpAssociate = 0x03,
};

enum class AddressType : std::uint8_t
{
    ipv4 = 0x01,
    domainName = 0x03,
    ipv6 = 0x04,
};

/// RFC 1928 REP: the outcome a reply names.
enum class Reply : std::uint8_t
{
    succeeded = 0x00,
    generalFailure = 0x01,
    notAllowed = 0x02, ///< connection not allowed by ruleset
    networkUnreachable = 0x03,
    hostUnreachable = 0x04,
    connectionRefused = 0x05,
    ttlExpired = 0x06,
    commandNotSupported = 0x07,
    addressTypeNotSupported = 0x08,
};

/// First bytes of a greeting read at once: VER, NMETHODS and the first method.
inline constexpr std::size_t greetingSize = 3;
/// Offsets within a greeting.
inline constexpr std::size_t greetingMethodCount = 1;
inline constexpr std::size_t greetingFirstMethod = 2;
/// Method selection reply: VER and METHOD.
inline constexpr std::size_t methodReplySize = 2;
/// Head of a request read at once: VER, CMD, RSV, ATYP and the first address
/// byte (LEN for a domain name).
inline constexpr std::size_t requestHeadSize = 5;
/// Offset of ATYP within the head.
inline constexpr std::size_t requestAddressType = 3;
/// Offset of the first address byte (the domain name's LEN) within the head.
inline constexpr std::size_t requestFirstAddressByte = 4;
/// Rest of an IPv4 request after its head: three address bytes and the port.
inline constexpr std::size_t ipv4TailSize = 5;
/// Rest of an IPv6 request after its head: fifteen address bytes and the port.
inline constexpr std::size_t ipv6TailSize = 17;
/// Start of a user name/password request: VER and ULEN.
inline constexpr std::size_t loginHeadSize = 2;
/// Offsets within a user name/password request.
inline constexpr std::size_t loginVersion = 0;
inline constexpr std::size_t loginUserNameSize = 1;
/// User name/password status reply: VER and STATUS.
inline constexpr std::size_t loginStatusSize = 2;
/// Where the session keeps its login status reply: right after the greeting
/// bytes, in bytes 3-4 of its header buffer.
inline constexpr std::size_t loginStatusOffset = greetingSize;
/// Longest user name or password that fits its one-byte length field.
inline constexpr std::size_t maxCredentialSize = 255;
/// Longest user name/password request: VER, ULEN, UNAME, PLEN, PASSWD.
inline constexpr std::size_t maxLoginSize = 3 + 2 * maxCredentialSize;

/// What the server does with a greeting.
enum class GreetingDecision
{
    refuse,          ///< close the connection without a reply
    userPassword,    ///< reply 05 02, then the login
    noAuth,          ///< reply 05 00, then the connect request
    readMoreMethods, ///< a method list: read the other NMETHODS - 1 bytes first
};

/// Decides on the first 3 bytes of a greeting (VER, NMETHODS, first method).
GreetingDecision decideGreeting(std::span<const std::uint8_t, greetingSize> greeting,
                                bool allowNoAuth, bool acceptMethodLists);

/// Decides on the whole method list of a greeting with several methods.
GreetingDecision decideMethodList(std::span<const std::uint8_t> methods, bool allowNoAuth);

/// The exact login request a client holding these credentials must send.
std::vector<std::uint8_t> buildLoginRequest(std::string_view userName, std::string_view password);

/// Whole-message comparison; for equal lengths in constant time. A request
/// of another length differs in its length bytes, which carry no secret
/// once the request has arrived whole.
bool loginMatches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> received);

/// What the server does with the 5-byte head of a request.
enum class HeadDecision
{
    refuse,      ///< VER, CMD or RSV not acceptable: close
    domainName,  ///< read LEN + 2 more bytes
    ipv4,        ///< read 5 more bytes
    ipv6,        ///< read 17 more bytes (only when IPv6 requests are accepted)
    unsupported, ///< any other address type: end the session
};

/// Decides on the head; an IPv6 address is read only with `acceptIpv6`,
/// a UDP ASSOCIATE only with `acceptUdp`.
HeadDecision decideRequestHead(std::span<const std::uint8_t, requestHeadSize> head, bool acceptIpv6 = false,
                               bool acceptUdp = false);

/// Length of the domain-name tail: the name (LEN bytes from the head) and the port.
std::size_t domainTailSize(std::span<const std::uint8_t, requestHeadSize> head);

/// Decodes a domain-name tail of LEN + 2 bytes: the name, then the port.
ConnectRequestRecord decodeDomainTail(std::span<const std::uint8_t> tail);

/// Decodes an IPv4 request from its first address byte and its 5-byte tail.
ConnectRequestRecord decodeIpv4Tail(std::uint8_t firstAddressByte,
                                    std::span<const std::uint8_t, ipv4TailSize> tail,
                                    Ipv4Bytes& ipv4Bytes);

/// Dotted decimal text of an IPv4 address: 10.0.0.1.
std::string dottedDecimal(const Ipv4Bytes& address);

/// Decodes an IPv6 request from its first address byte and its 17-byte
/// tail; the host is the address's text in its compressed form (RFC 5952).
ConnectRequestRecord decodeIpv6Tail(std::uint8_t firstAddressByte,
                                    std::span<const std::uint8_t, ipv6TailSize> tail,
                                    Ipv6Bytes& ipv6Bytes);

/// The reply a refused request head deserves, or nothing for a head that is
/// not SOCKS 5 at all (which gets no reply).
std::optional<Reply> headRefusal(std::span<const std::uint8_t, requestHeadSize> head, bool acceptIpv6 = false,
                                 bool acceptUdp = false);

/// A failure reply: VER, REP, RSV, and an IPv4 address and port of zeros.
inline constexpr std::size_t failureReplySize = 10;
std::array<std::uint8_t, failureReplySize> buildFailureReply(Reply reply);

/// Success reply naming the requested domain and port (host at most 255 bytes).
std::vector<std::uint8_t> buildDomainReply(const ConnectRequestRecord& record);

/// Success reply naming the requested IPv4 address and port.
std::vector<std::uint8_t> buildIpv4Reply(const Ipv4Bytes& address, std::uint16_t port);

/// Success reply naming the requested IPv6 address and port.
std::vector<std::uint8_t> buildIpv6Reply(const Ipv6Bytes& address, std::uint16_t port);
} // namespace socks5
