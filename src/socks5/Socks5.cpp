/*
 * Judges the messages of a SOCKS5 exchange and converts them between wire bytes and records,
 * keeping no state between calls. A greeting's verdict either picks a method or asks for the rest
 * of the list, which is then judged by the same table. A request head's verdict tells the caller
 * which tail to read and so which decoder to use. Constant tables hold what is selected, served
 * and readable, with flags for the entries that need the operator's consent. headRefusal() repeats
 * the head's checks to pick an error code, so it must get the same flags as decideRequestHead().
 */
#include "socks5/Socks5.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <iterator>
#include <openssl/crypto.h>

namespace socks5
{
namespace
{
// These overloads turn enum values into wire bytes for comparing and writing; each enum is one
// byte wide, so nothing is cut.
constexpr std::uint8_t byte(Method m) { return static_cast<std::uint8_t>(m); }
constexpr std::uint8_t byte(Command c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t byte(AddressType t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t byte(Reply r) { return static_cast<std::uint8_t>(r); }

/// The methods the server selects, in the order it prefers them.
constexpr struct
{
    Method method;
    GreetingDecision decision;
    bool onlyWhenAllowed; ///< only with allowNoAuth
} selectableMethods[] = {
    {Method::userPassword, GreetingDecision::userPassword, false},
    {Method::noAuth, GreetingDecision::noAuth, true},
};

/// The commands the server serves.
constexpr struct
{
    Command command;
    bool onlyWhenAccepted; ///< only with acceptUdp
} servedCommands[] = {
    {Command::connect, false},
    {Command::udpAssociate, true},
};

// BIND is not in the table and is never served; UDP ASSOCIATE counts as unserved while `acceptUdp`
// is false.
bool served(std::uint8_t command, bool acceptUdp)
{
    for (const auto& entry : servedCommands)
        if (command == byte(entry.command) && (acceptUdp || !entry.onlyWhenAccepted))
            return true;
    return false;
}

/// The address types of a request the server reads, and how it reads the rest.
constexpr struct
{
    AddressType type;
    HeadDecision decision;
    bool onlyWhenAccepted; ///< only with acceptIpv6
} readableAddresses[] = {
    {AddressType::domainName, HeadDecision::domainName, false},
    {AddressType::ipv4, HeadDecision::ipv4, false},
    {AddressType::ipv6, HeadDecision::ipv6, true},
};

std::uint16_t portFrom(std::uint8_t high, std::uint8_t low)
{
    // Network byte order: 0x1F, 0x90 gives 31 * 256 + 144 = 8080. The sum is computed as int and
    // is at most 65535, so the cast loses nothing.
    return static_cast<std::uint16_t>(high * 256 + low);
}
} // namespace

GreetingDecision decideGreeting(std::span<const std::uint8_t, greetingSize> greeting,
                                bool allowNoAuth, bool acceptMethodLists)
{
    if (greeting[0] != version)
        return GreetingDecision::refuse;
    // Only with NMETHODS 1 do the three bytes hold the whole greeting.
    if (greeting[1] != 1)
    {
        // A list of methods is only read when the operator asked for it; an
        // empty list never names a method we could pick.
        return acceptMethodLists && greeting[1] > 1 ? GreetingDecision::readMoreMethods
                                                    : GreetingDecision::refuse;
    }
    return decideMethodList(greeting.subspan(2, 1), allowNoAuth);
}

GreetingDecision decideMethodList(std::span<const std::uint8_t> methods, bool allowNoAuth)
{
    // The outer loop runs over the server's table, so its preference wins over the client's order:
    // 00 02 selects the password method even when no authentication is allowed.
    for (const auto& entry : selectableMethods)
    {
        if (entry.onlyWhenAllowed && !allowNoAuth)
            continue;
        if (std::find(methods.begin(), methods.end(), byte(entry.method)) != methods.end())
            return entry.decision;
    }
    return GreetingDecision::refuse;
}

std::vector<std::uint8_t> buildLoginRequest(std::string_view userName, std::string_view password)
{
    std::vector<std::uint8_t> request;
    // The 3 extra bytes are VER, ULEN and PLEN. Each length is sent in one byte and not checked
    // here, so callers must keep both strings within maxCredentialSize.
    request.reserve(3 + userName.size() + password.size());
    request.push_back(authVersion);
    request.push_back(static_cast<std::uint8_t>(userName.size()));
    request.insert(request.end(), userName.begin(), userName.end());
    request.push_back(static_cast<std::uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    return request;
}

bool loginMatches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> received)
{
    // The same work whatever arrived: the received bytes, cut or padded to the
    // expected length, are compared whole, so neither the bytes nor the
    // length of the configured credentials show in how long a refusal takes.
    std::array<std::uint8_t, maxLoginSize> padded{};
    std::copy_n(received.begin(), std::min(received.size(), padded.size()), padded.begin());
    // The size test comes first because it keeps the comparison inside `padded`.
    const bool sameBytes =
        expected.size() <= padded.size() &&
        CRYPTO_memcmp(expected.data(), padded.data(), expected.size()) == 0;
    // Needed because of the zero padding: a message that lacks only a final zero byte of the
    // expected one would compare equal above.
    const bool sameLength = expected.size() == received.size();
    return sameBytes && sameLength;
}

HeadDecision decideRequestHead(std::span<const std::uint8_t, requestHeadSize> head, bool acceptIpv6,
                               bool acceptUdp)
{
    // Checked before the address type, so `unsupported` is returned only for a head whose other
    // fields are acceptable.
    if (head[0] != version || !served(head[1], acceptUdp) || head[2] != reserved)
        return HeadDecision::refuse;
    // An IPv6 address is read only when the operator asked for it; without
    // that it is refused as an address type not supported, as it always was.
    for (const auto& entry : readableAddresses)
        if (head[requestAddressType] == byte(entry.type) && (acceptIpv6 || !entry.onlyWhenAccepted))
            return entry.decision;
    return HeadDecision::unsupported;
}

std::optional<Reply> headRefusal(std::span<const std::uint8_t, requestHeadSize> head, bool acceptIpv6,
                                 bool acceptUdp)
{
    if (head[0] != version)
        return std::nullopt;
    // Tells a command that SOCKS5 defines but this server does not serve (answer 07) from an
    // undefined one, such as 09, which gets the general failure 01.
    const bool known = head[1] == byte(Command::connect) || head[1] == byte(Command::bind) ||
                       head[1] == byte(Command::udpAssociate);
    // Comes before the RSV test: a BIND request with a nonzero RSV is still answered 07.
    if (known && !served(head[1], acceptUdp))
        return Reply::commandNotSupported;
    if (!served(head[1], acceptUdp) || head[2] != reserved)
        return Reply::generalFailure;
    // Version, command and RSV have passed by now, so only the address type can still be the
    // cause.
    if (decideRequestHead(head, acceptIpv6, acceptUdp) == HeadDecision::unsupported)
        return Reply::addressTypeNotSupported;
    // An empty result thus has two meanings. A caller that asks only after a refusal, as
    // ServerDialogue does, can read it as "not SOCKS5".
    return std::nullopt; // not refused
}

std::array<std::uint8_t, failureReplySize> buildFailureReply(Reply reply)
{
    return {version, byte(reply), reserved, byte(AddressType::ipv4), 0, 0, 0, 0, 0, 0};
}

std::size_t domainTailSize(std::span<const std::uint8_t, requestHeadSize> head)
{
    // Widened before adding, so a LEN of 255 gives 257.
    return std::size_t{head[4]} + 2;
}

ConnectRequestRecord decodeDomainTail(std::span<const std::uint8_t> tail)
{
    ConnectRequestRecord record;
    // Too short to hold a port: the record is returned as constructed.
    if (tail.size() < 2)
        return record;
    // The name's length comes from the tail's size, not from LEN, so the tail must be cut exactly.
    const std::size_t nameSize = tail.size() - 2;
    record.host.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(nameSize));
    record.port = portFrom(tail[nameSize], tail[nameSize + 1]);
    return record;
}

ConnectRequestRecord decodeIpv4Tail(std::uint8_t firstAddressByte,
                                    std::span<const std::uint8_t, ipv4TailSize> tail,
                                    Ipv4Bytes& ipv4Bytes)
{
    ipv4Bytes = {firstAddressByte, tail[0], tail[1], tail[2]};
    return ConnectRequestRecord{dottedDecimal(ipv4Bytes), portFrom(tail[3], tail[4])};
}

ConnectRequestRecord decodeIpv6Tail(std::uint8_t firstAddressByte,
                                    std::span<const std::uint8_t, ipv6TailSize> tail,
                                    Ipv6Bytes& ipv6Bytes)
{
    ipv6Bytes[0] = firstAddressByte;
    // Fifteen bytes follow the one from the head; the port is in the tail's last two, at 15 and
    // 16.
    std::copy_n(tail.begin(), ipv6Bytes.size() - 1, ipv6Bytes.begin() + 1);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(ipv6Bytes.begin(), ipv6Bytes.end(), bytes.begin());
    return ConnectRequestRecord{boost::asio::ip::address_v6(bytes).to_string(),
                                portFrom(tail[ipv6TailSize - 2], tail[ipv6TailSize - 1])};
}

std::string dottedDecimal(const Ipv4Bytes& address)
{
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i)
    {
        if (i > 0)
            text += '.';
        // The byte is promoted to int, so 10 becomes the text "10" and not a character.
        text += std::to_string(address[i]);
    }
    return text;
}

std::vector<std::uint8_t> buildDomainReply(const ConnectRequestRecord& record)
{
    const std::size_t nameSize = record.host.size();
    // The 7 are VER, REP, RSV, ATYP, LEN and two port bytes: "example.com" (11 bytes) makes 18,
    // with the port at 16 and 17.
    std::vector<std::uint8_t> reply(7 + nameSize);
    reply[0] = version;
    reply[1] = replySucceeded;
    reply[2] = reserved;
    reply[3] = byte(AddressType::domainName);
    reply[4] = static_cast<std::uint8_t>(nameSize);
    std::copy(record.host.begin(), record.host.end(), reply.begin() + 5);
    // High byte first: port 443 is written as 01 BB.
    reply[5 + nameSize] = static_cast<std::uint8_t>(record.port >> 8);
    reply[6 + nameSize] = static_cast<std::uint8_t>(record.port & 0xFF);
    return reply;
}

std::vector<std::uint8_t> buildIpv4Reply(const Ipv4Bytes& address, std::uint16_t port)
{
    return {version,    replySucceeded, reserved,   byte(AddressType::ipv4),
            address[0], address[1],     address[2], address[3],
            static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

std::vector<std::uint8_t> buildIpv6Reply(const Ipv6Bytes& address, std::uint16_t port)
{
    std::vector<std::uint8_t> reply(4 + address.size() + 2);
    reply[0] = version;
    reply[1] = replySucceeded;
    reply[2] = reserved;
    reply[3] = byte(AddressType::ipv6);
    std::copy(address.begin(), address.end(), reply.begin() + 4);
    // The port follows 4 header bytes and 16 address bytes, hence offsets 20 and 21 of 22.
    reply[20] = static_cast<std::uint8_t>(port >> 8);
    reply[21] = static_cast<std::uint8_t>(port & 0xFF);
    return reply;
}
} // namespace socks5
