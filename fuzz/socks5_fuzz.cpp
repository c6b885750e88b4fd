// Arbitrary client bytes through the SOCKS5 dialogue, decided and decoded by
// the same functions, in the same order and with the same read lengths as
// the session uses them. Every outcome is checked against the wire rules, so
// a wrong decision is a crash, not only a memory error.
//
// Input: one flag byte (bit 0 admits no-auth, bit 1 reads method lists), the
// configured user name and password (a length byte and the bytes each), then
// the bytes the client sends.

#include "Require.hpp"
#include "socks5/Socks5.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace
{
/// The client's byte stream as the session's exact-length reads see it.
class ClientBytes
{
public:
    explicit ClientBytes(std::span<const std::uint8_t> data) : data(data) {}

    /// The next `size` bytes, or nothing when the client has not sent them
    /// (the read would still be waiting).
    bool read(std::size_t size, std::vector<std::uint8_t>& out)
    {
        if (data.size() - position < size)
            return false;
        out.assign(data.begin() + static_cast<std::ptrdiff_t>(position),
                   data.begin() + static_cast<std::ptrdiff_t>(position + size));
        position += size;
        return true;
    }

private:
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
};

bool contains(std::span<const std::uint8_t> methods, std::uint8_t m)
{
    return std::find(methods.begin(), methods.end(), m) != methods.end();
}

/// Greeting and method list; returns the selected method or nothing.
socks5::GreetingDecision negotiate(ClientBytes& client, bool allowNoAuth, bool acceptMethodLists)
{
    using socks5::GreetingDecision;
    std::vector<std::uint8_t> g;
    if (!client.read(socks5::greetingSize, g))
        return GreetingDecision::refuse;
    const auto decision = socks5::decideGreeting(
        std::span<const std::uint8_t, socks5::greetingSize>(g.data(), socks5::greetingSize), allowNoAuth,
        acceptMethodLists);
    if (g[0] != 0x05)
    {
        REQUIRE(decision == GreetingDecision::refuse);
        return decision;
    }
    if (g[1] == 0x01)
    {
        const auto expected = g[2] == 0x02                  ? GreetingDecision::userPassword
                              : g[2] == 0x00 && allowNoAuth ? GreetingDecision::noAuth
                                                            : GreetingDecision::refuse;
        REQUIRE(decision == expected);
        return decision;
    }
    REQUIRE(decision == (acceptMethodLists && g[1] > 1 ? GreetingDecision::readMoreMethods
                                                       : GreetingDecision::refuse));
    if (decision != GreetingDecision::readMoreMethods)
        return decision;

    // As the session does: the first method is already read, NMETHODS - 1 follow.
    std::vector<std::uint8_t> rest;
    if (!client.read(g[1] - 1u, rest))
        return GreetingDecision::refuse;
    std::vector<std::uint8_t> methods{g[2]};
    methods.insert(methods.end(), rest.begin(), rest.end());
    const auto listDecision = socks5::decideMethodList(methods, allowNoAuth);
    const auto expected = contains(methods, 0x02)                ? GreetingDecision::userPassword
                          : allowNoAuth && contains(methods, 0x00) ? GreetingDecision::noAuth
                                                                   : GreetingDecision::refuse;
    REQUIRE(listDecision == expected);
    return listDecision;
}

bool login(ClientBytes& client, const std::string& user, const std::string& password)
{
    const auto expected = socks5::buildLoginRequest(user, password);
    REQUIRE(expected.size() == 3 + user.size() + password.size());
    REQUIRE(expected[0] == 0x01 && expected[1] == user.size() && expected[2 + user.size()] == password.size());
    REQUIRE(std::string(expected.begin() + 2, expected.begin() + 2 + static_cast<std::ptrdiff_t>(user.size())) == user);
    REQUIRE(std::string(expected.end() - static_cast<std::ptrdiff_t>(password.size()), expected.end()) == password);

    // As the session reads it: VER and ULEN, then UNAME and PLEN, then PASSWD.
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> part;
    if (!client.read(socks5::loginHeadSize, received) || received[0] != 0x01)
        return false;
    if (!client.read(received[1] + 1u, part))
        return false;
    received.insert(received.end(), part.begin(), part.end());
    if (!client.read(received.back(), part))
        return false;
    received.insert(received.end(), part.begin(), part.end());
    REQUIRE(received.size() == 3u + received[1] + received[2u + received[1]]);
    const bool match = socks5::loginMatches(expected, received);
    REQUIRE(match == (expected == received));
    // A shorter or longer request never matches, whatever its bytes.
    REQUIRE(!socks5::loginMatches(expected, std::span(expected).first(expected.size() - 1)));
    std::vector<std::uint8_t> longer = expected;
    longer.push_back(received.back());
    REQUIRE(!socks5::loginMatches(expected, longer));
    return match;
}

void request(ClientBytes& client)
{
    using socks5::HeadDecision;
    std::vector<std::uint8_t> head;
    if (!client.read(socks5::requestHeadSize, head))
        return;
    const std::span<const std::uint8_t, socks5::requestHeadSize> headSpan(head.data(), socks5::requestHeadSize);
    const auto decision = socks5::decideRequestHead(headSpan);
    if (head[0] != 0x05 || head[1] != 0x01 || head[2] != 0x00)
    {
        REQUIRE(decision == HeadDecision::refuse);
        return;
    }
    REQUIRE(decision == (head[3] == 0x03   ? HeadDecision::domainName
                         : head[3] == 0x01 ? HeadDecision::ipv4
                                           : HeadDecision::unsupported));
    std::vector<std::uint8_t> tail;
    if (decision == HeadDecision::domainName)
    {
        const std::size_t tailSize = socks5::domainTailSize(headSpan);
        REQUIRE(tailSize == head[4] + 2u);
        if (!client.read(tailSize, tail))
            return;
        const ConnectRequestRecord record = socks5::decodeDomainTail(tail);
        REQUIRE(record.host.size() == head[4]);
        REQUIRE(record.host == std::string(tail.begin(), tail.begin() + head[4]));
        REQUIRE(record.port == tail[head[4]] * 256 + tail[head[4] + 1u]);
        // The reply is the request repeated, with REP 0 in place of CMD.
        std::vector<std::uint8_t> expected = head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        expected[1] = 0x00;
        REQUIRE(socks5::buildDomainReply(record) == expected);
    }
    else if (decision == HeadDecision::ipv4)
    {
        if (!client.read(socks5::ipv4TailSize, tail))
            return;
        Ipv4Bytes address{};
        const ConnectRequestRecord record = socks5::decodeIpv4Tail(
            head[4], std::span<const std::uint8_t, socks5::ipv4TailSize>(tail.data(), socks5::ipv4TailSize),
            address);
        REQUIRE((address == Ipv4Bytes{head[4], tail[0], tail[1], tail[2]}));
        REQUIRE(record.port == tail[3] * 256 + tail[4]);
        // The dotted text names the same address, in its canonical form.
        in_addr parsed{};
        REQUIRE(record.host.size() <= 15 && inet_pton(AF_INET, record.host.c_str(), &parsed) == 1);
        REQUIRE(std::equal(address.begin(), address.end(), reinterpret_cast<const std::uint8_t*>(&parsed)));
        std::vector<std::uint8_t> expected = head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        expected[1] = 0x00;
        REQUIRE(socks5::buildIpv4Reply(address, record.port) == expected);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    if (input.size() < 3)
        return 0;
    const bool allowNoAuth = input[0] & 0x01;
    const bool acceptMethodLists = input[0] & 0x02;
    // Credentials as the operator may set them: 1 to 255 bytes each.
    std::size_t at = 1;
    auto credential = [&](std::string& out) {
        if (at >= input.size() || input[at] == 0 || input.size() - at - 1 < input[at])
            return false;
        out.assign(input.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   input.begin() + static_cast<std::ptrdiff_t>(at + 1 + input[at]));
        at += 1 + input[at];
        return true;
    };
    std::string user, password;
    if (!credential(user) || !credential(password))
        return 0;

    ClientBytes client(input.subspan(at));
    switch (negotiate(client, allowNoAuth, acceptMethodLists))
    {
    case socks5::GreetingDecision::userPassword:
        if (!login(client, user, password))
            return 0;
        break;
    case socks5::GreetingDecision::noAuth:
        break;
    case socks5::GreetingDecision::readMoreMethods:
    case socks5::GreetingDecision::refuse:
        return 0;
    }
    request(client);
    return 0;
}
