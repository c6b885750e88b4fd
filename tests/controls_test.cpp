// The controls an internet-facing proxy needs, each off by default: time
// limits, session caps and replies that say why a request failed.
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"

#include "session/SessionLimits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
const Bytes methodAndStatus = bytes({0x05, 0x02, 0x01, 0x00});

/// The 10-byte failure reply with this REP.
Bytes failureReply(std::uint8_t rep)
{
    return bytes({0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
}

/// A relay through the proxy to the echo server, from the given source address.
std::unique_ptr<TlsClient> relayFrom(std::uint16_t proxyPort, std::uint16_t echoPort,
                                     const char* from = nullptr)
{
    auto client = std::make_unique<TlsClient>(proxyPort, 10s, from);
    const Bytes request = connectIpv4(0x7F000001, echoPort);
    if (!client->handshake() ||
        !client->send(concat({userPasswordGreeting(), loginRequest(), request})) ||
        client->readExact(4 + request.size()) != concat({methodAndStatus, replyTo(request)}))
        return nullptr;
    return client;
}

/// True when one byte sent through the relay comes back.
bool echoes(TlsClient& client, std::uint8_t value)
{
    return client.send(bytes({value})) && client.readExact(1) == bytes({value});
}

/// Waits until the proxy ends the connection; what came before the end.
std::optional<Bytes> untilClosed(TlsClient& client)
{
    Bytes received;
    const auto end = client.readToEnd(received);
    if (end == TlsClient::End::timeout)
        return std::nullopt;
    return received;
}
} // namespace

TEST(TimeLimits, AClientThatStopsAtAnyStepIsCutWhileOthersAreServed)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.handshakeTimeout = 1s;
    settings.errorReplies = true;
    ProxyRunner proxy(settings);

    struct Stall
    {
        const char* step;
        std::function<bool(TlsClient&)> send; ///< what the client sends before it stops
        Bytes answers;                        ///< what the proxy sends before it closes
    };
    const Bytes login = loginRequest();
    const Bytes request = connectIpv4(0x7F000001, echo.port());
    const Stall stalls[] = {
        {"TCP only", [](TlsClient&) { return true; }, {}},
        {"TLS handshake", [](TlsClient& c) { return c.handshake(); }, {}},
        {"greeting",
         [](TlsClient& c) { return c.handshake() && c.send(userPasswordGreeting()); },
         bytes({0x05, 0x02})},
        {"half a login",
         [&](TlsClient& c) {
             return c.handshake() &&
                    c.send(concat({userPasswordGreeting(), Bytes(login.begin(), login.begin() + 4)}));
         },
         bytes({0x05, 0x02})},
        {"half a request",
         [&](TlsClient& c) {
             return c.handshake() &&
                    c.send(concat({userPasswordGreeting(), login, Bytes(request.begin(), request.begin() + 6)}));
         },
         methodAndStatus},
        // The lookup never ends: the limit abandons it and answers TTL expired.
        {"hanging lookup",
         [&](TlsClient& c) {
             return c.handshake() &&
                    c.send(concat({userPasswordGreeting(), login, connectDomain("hang-1.test", echo.port())}));
         },
         concat({methodAndStatus, failureReply(0x06)})},
    };
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (const auto& stall : stalls)
    {
        stalled.push_back(std::make_unique<TlsClient>(proxy.port()));
        ASSERT_TRUE(stall.send(*stalled.back())) << stall.step;
    }
    // Meanwhile a good client is served, and its relay outlives the limit.
    auto good = relayFrom(proxy.port(), echo.port());
    ASSERT_TRUE(good);
    ASSERT_TRUE(proxy.dns().waitForHanging(1));

    for (std::size_t i = 0; i < stalled.size(); ++i)
    {
        if (i == 0)
        {
            // No TLS: the end shows as the TCP connection closing.
            Bytes plain;
            EXPECT_TRUE(stalled[i]->plainReadToEnd(plain));
            EXPECT_TRUE(plain.empty());
            continue;
        }
        EXPECT_EQ(untilClosed(*stalled[i]), stalls[i].answers) << stalls[i].step;
    }
    // The hanging lookup holds no session: all cut ones are gone while it
    // still waits.
    EXPECT_TRUE(proxy.waitForCount("ProxySession Destroy", std::size(stalls)));
    EXPECT_GE(proxy.dns().hangingLookups(), 1u);
    EXPECT_EQ(proxy.count("Handshake timed out"), std::size(stalls));
    // One line per cut session: the operations the cut cancels add none.
    EXPECT_EQ(proxy.lines().size(), proxy.count("Handshake timed out") + [&] {
        std::size_t dialogue = 0;
        for (const auto& line : proxy.lines())
            dialogue += line.starts_with("ProxySession");
        return dialogue;
    }());
    EXPECT_TRUE(echoes(*good, 7));
    proxy.dns().releaseHangingLookups();
}

TEST(TimeLimits, AnIdleRelayEndsAndABusyOneStays)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.idleTimeout = 1s;
    ProxyRunner proxy(settings);

    auto idle = relayFrom(proxy.port(), echo.port());
    auto busy = relayFrom(proxy.port(), echo.port());
    ASSERT_TRUE(idle && busy);
    // The busy relay moves a byte every 300 ms, well past the limit.
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(echoes(*busy, static_cast<std::uint8_t>(i))) << "round " << i;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(untilClosed(*idle), Bytes{});
    EXPECT_EQ(proxy.count("Relay idle timed out"), 1u);
    EXPECT_TRUE(echoes(*busy, 99));
    // Once it stops, it is cut as well.
    EXPECT_EQ(untilClosed(*busy), Bytes{});
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
    EXPECT_EQ(proxy.count("Relay idle timed out"), 2u);
}

TEST(SessionCaps, BeyondTheSessionCapAConnectionIsClosedAtOnce)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.maxSessions = 2;
    ProxyRunner proxy(settings);

    auto first = relayFrom(proxy.port(), echo.port());
    auto second = std::make_unique<TlsClient>(proxy.port());
    ASSERT_TRUE(first && second->handshake());
    TlsClient third(proxy.port());
    EXPECT_FALSE(third.handshake());
    EXPECT_TRUE(proxy.waitForCount("Connection closed: session limit reached", 1));
    // The sessions within the cap go on; a freed place is taken again.
    EXPECT_TRUE(echoes(*first, 1));
    second.reset();
    EXPECT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    auto fourth = relayFrom(proxy.port(), echo.port());
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(echoes(*fourth, 2));
}

TEST(SessionCaps, PendingSessionsAreCappedPerAddressAndRelaysDoNotCount)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.maxPendingPerAddress = 2;
    ProxyRunner proxy(settings);

    // A relay no longer counts as pending.
    auto relay = relayFrom(proxy.port(), echo.port(), "127.0.0.1");
    ASSERT_TRUE(relay);
    std::vector<std::unique_ptr<TlsClient>> pending;
    for (int i = 0; i < 2; ++i)
    {
        pending.push_back(std::make_unique<TlsClient>(proxy.port(), 10s, "127.0.0.1"));
        ASSERT_TRUE(pending.back()->handshake());
    }
    TlsClient refused(proxy.port(), 10s, "127.0.0.1");
    EXPECT_FALSE(refused.handshake());
    EXPECT_EQ(proxy.count("Connection closed: too many sessions pending from one address"), 1u);
    // Another address is served as before.
    auto other = relayFrom(proxy.port(), echo.port(), "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_TRUE(echoes(*other, 3));
    // A pending session that ends gives its place back.
    pending.pop_back();
    EXPECT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    auto again = relayFrom(proxy.port(), echo.port(), "127.0.0.1");
    ASSERT_TRUE(again);
    EXPECT_TRUE(echoes(*again, 4));
}

TEST(ErrorReplies, EachFailureIsAnsweredWithItsReason)
{
    RefusingPort refusing;
    ProxySettings settings = testSettings();
    settings.errorReplies = true;
    ProxyRunner proxy(settings);

    const Bytes greetingLogin = concat({userPasswordGreeting(), loginRequest()});
    struct Case
    {
        const char* name;
        Bytes sent;
        Bytes answer;
        const char* line; ///< the error line it writes, if any
    };
    const Case cases[] = {
        {"no acceptable method", bytes({0x05, 0x01, 0x00}), bytes({0x05, 0xFF}), nullptr},
        {"wrong password", concat({userPasswordGreeting(), loginRequest(testUser, "wrong")}),
         bytes({0x05, 0x02, 0x01, 0x01}), nullptr},
        {"unknown user", concat({userPasswordGreeting(), loginRequest("mallory", testPassword)}),
         bytes({0x05, 0x02, 0x01, 0x01}), nullptr},
        {"BIND", concat({greetingLogin, bytes({0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80})}),
         concat({methodAndStatus, failureReply(0x07)}), nullptr},
        {"UDP ASSOCIATE", concat({greetingLogin, bytes({0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80})}),
         concat({methodAndStatus, failureReply(0x07)}), nullptr},
        {"IPv6 address",
         concat({greetingLogin, bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 1, 0, 80})}),
         concat({methodAndStatus, failureReply(0x08)}), nullptr},
        {"name not found", concat({greetingLogin, connectDomain("no-such-name.invalid", 80)}),
         concat({methodAndStatus, failureReply(0x04)}), "Host not found (authoritative)"},
        {"connection refused", concat({greetingLogin, connectIpv4(0x7F000001, refusing.port())}),
         concat({methodAndStatus, failureReply(0x05)}), "Connection refused"},
    };
    for (const auto& c : cases)
    {
        const std::size_t before = proxy.lines().size();
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client) << c.name;
        ASSERT_TRUE(client->send(c.sent)) << c.name;
        EXPECT_EQ(untilClosed(*client), c.answer) << c.name;
        client.reset();
        EXPECT_TRUE(proxy.waitUntilAllDestroyed()) << c.name;
        if (c.line != nullptr)
        {
            const auto lines = proxy.linesFrom(before);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
        }
    }

    // SOCKS5 in clear where TLS is due: the refusal comes in clear too.
    TlsClient clear(proxy.port());
    ASSERT_TRUE(clear.sendPlain(bytes({0x05, 0x01, 0x02})));
    Bytes plain;
    EXPECT_TRUE(clear.plainReadToEnd(plain));
    EXPECT_EQ(plain, bytes({0x05, 0xFF}));
}

TEST(DestinationRulesThroughTheProxy, ANameReachesOnlyItsAllowedAddresses)
{
    // first-refuses.test resolves to 127.0.0.2, then 127.0.0.1: a trap on
    // the first, the echo server on the second, at the same port.
    LoopbackServer echo(LoopbackServer::echo());
    LoopbackServer trap(LoopbackServer::echo(), "127.0.0.2", echo.port());
    ProxySettings settings = testSettings();
    settings.destinationRules.deny("127.0.0.2");
    ProxyRunner proxy(settings);

    auto client = connectThrough(proxy.port(), connectDomain("first-refuses.test", echo.port()));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->exchange(bytes("ping"), 4), bytes("ping"));
    EXPECT_EQ(trap.accepted(), 0u);
    EXPECT_EQ(echo.accepted(), 1u);
}

TEST(DestinationRulesThroughTheProxy, PrivateRefusesEveryLocalFormBeforeAnyConnect)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.errorReplies = true;
    settings.acceptIpv6Requests = true;
    settings.destinationRules.deny("private");
    ProxyRunner proxy(settings);

    const std::uint16_t port = echo.port();
    // An IPv6 address as a request carries it (--accept-ipv6-requests).
    const auto ipv6 = [port](const char* text) {
        std::array<std::uint8_t, 16> address{};
        EXPECT_EQ(::inet_pton(AF_INET6, text, address.data()), 1) << text;
        return socks5client::connectIpv6(address, port);
    };
    const Bytes requests[] = {
        ipv6("::1"),
        ipv6("::ffff:127.0.0.1"),                      // IPv4-mapped, judged as 127.0.0.1
        ipv6("::ffff:10.0.0.1"),
        ipv6("::127.0.0.1"),                           // IPv4-compatible
        ipv6("64:ff9b::7f00:1"),                       // NAT64 of 127.0.0.1
        ipv6("fe80::1"),
        ipv6("fd00::1"),
        ipv6("::"),
        connectIpv4(0x7F000001, port),                 // 127.0.0.1
        connectIpv4(0x0A010203, port),                 // 10.1.2.3
        connectIpv4(0xA9FE0101, port),                 // 169.254.1.1
        connectIpv4(0x7F000001, proxy.port()),         // the proxy itself
        connectDomain("::1", port),                    // IPv6 loopback, by name
        connectDomain("::ffff:127.0.0.1", port),       // IPv4-mapped
        connectDomain("localhost-alias.test", port),   // a name that resolves to 127.0.0.1
        connectDomain("v6-only.test", port),           // AAAA ::1
    };
    for (const auto& request : requests)
    {
        const std::size_t before = proxy.lines().size();
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(), request})));
        EXPECT_EQ(untilClosed(*client), concat({methodAndStatus, failureReply(0x02)}));
        client.reset();
        EXPECT_TRUE(proxy.waitUntilAllDestroyed());
        const auto lines = proxy.linesFrom(before);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Destination not allowed: deny private"), lines.end());
    }
    EXPECT_EQ(echo.accepted(), 0u);
}

TEST(SessionCaps, IPv6ClientsAreCountedByPrefixAndMappedIPv4AsIPv4)
{
    struct Case
    {
        const char* address;
        unsigned prefix;
        const char* key;
    };
    const Case keys[] = {
        {"203.0.113.7", 64, "203.0.113.7"},
        {"::ffff:203.0.113.7", 64, "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
        {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::"},
        {"2001:db8:1:2ff:3:4:5:6", 60, "2001:db8:1:2f0::"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"::1", 64, "::"},
    };
    for (const Case& c : keys)
        EXPECT_EQ(clientKey(asio::ip::make_address(c.address), c.prefix).to_string(), c.key) << c.address;

    // One /64 is one client under --max-pending-per-address.
    SessionLimits limits(0, 2);
    std::vector<SessionLimits::Ticket> held(4);
    auto admit = [&](const char* address, SessionLimits::Ticket& ticket) {
        return limits.admit(asio::ip::make_address(address), ticket);
    };
    EXPECT_EQ(admit("2001:db8:1:2::1", held[0]), SessionLimits::Admission::admitted);
    EXPECT_EQ(admit("2001:db8:1:2::2", held[1]), SessionLimits::Admission::admitted);
    SessionLimits::Ticket refused;
    EXPECT_EQ(admit("2001:db8:1:2:ffff::3", refused), SessionLimits::Admission::addressCap);
    EXPECT_EQ(admit("2001:db8:1:3::1", held[2]), SessionLimits::Admission::admitted);
    held[0] = {};
    EXPECT_EQ(admit("2001:db8:1:2::3", held[3]), SessionLimits::Admission::admitted);
    // A header-named client (--proxy-protocol) counts the same way.
    SessionLimits::Ticket unnamed;
    ASSERT_EQ(limits.admitUnnamed(unnamed), SessionLimits::Admission::admitted);
    EXPECT_EQ(unnamed.pendFrom(asio::ip::make_address("2001:db8:1:2::99")), SessionLimits::Admission::addressCap);
}
