// Sessions as the listener makes them: lifetime, TLS handshake, trace lines.
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>

using Lines = std::vector<std::string>;

namespace
{
const Lines handshakeFailedLines{
    "ProxySession Create",
    "ProxySession::start",
    "ProxySession::asyncHandshake",
    "ProxySession::asyncHandshake inner",
    "ProxySession Destroy",
};
} // namespace

// Every way a client fails the TLS handshake ends its session with the
// same five trace lines; what the client itself gets is checked per case.
TEST(Session, EachHandshakeFailureEndsItsSessionWithTheFiveLines)
{
    struct Case
    {
        const char* name;
        std::chrono::seconds timeout;
        /// What the client does before its session ends.
        std::function<void(TlsClient&, ProxyRunner&)> act;
        /// What it gets once the session has ended.
        std::function<void(TlsClient&)> after = [](TlsClient&) {};
    };
    const Case cases[] = {
        {"client that closes at once", std::chrono::seconds(10),
         [](TlsClient& client, ProxyRunner&) {
             ASSERT_TRUE(client.connected());
             client.close();
         }},
        {"client resetting mid-handshake", std::chrono::seconds(10),
         [](TlsClient& client, ProxyRunner& proxy) {
             ASSERT_TRUE(client.sendPlain(bytes({0x16, 0x03, 0x01, 0x00, 0x40, 0x01}))); // half a ClientHello
             ASSERT_TRUE(proxy.waitForCount("ProxySession::asyncHandshake", 1));
             client.reset();
         }},
        // curl pointed straight at the port: four bytes in clear, fewer than
        // a TLS record header, and then it waits for an answer. It is
        // refused at once.
        {"plain SOCKS5 greeting alone", std::chrono::seconds(5),
         [](TlsClient& client, ProxyRunner&) {
             ASSERT_TRUE(client.sendPlain(bytes({0x05, 0x02, 0x00, 0x02})));
             Bytes received;
             EXPECT_TRUE(client.plainReadToEnd(received)) << "the connection was left open";
             EXPECT_TRUE(received.empty());
         }},
        // Greeting and login in one piece: more than a TLS record header's
        // worth. The client is disconnected.
        {"plain SOCKS5 client", std::chrono::seconds(10),
         [](TlsClient& client, ProxyRunner&) {
             ASSERT_TRUE(client.sendPlain(concat({userPasswordGreeting(), loginRequest()})));
         },
         [](TlsClient& client) {
             // The client gets at most the TLS library's alert about the
             // failed handshake, and then the end of the connection.
             Bytes received;
             EXPECT_TRUE(client.plainReadToEnd(received));
             EXPECT_LE(received.size(), 7u);
             if (!received.empty())
             {
                 EXPECT_EQ(received[0], 0x15); // a TLS alert record
             }
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProxyRunner proxy;
        TlsClient client(proxy.port(), c.timeout);
        c.act(client, proxy);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
        EXPECT_EQ(proxy.lines(), handshakeFailedLines);
        c.after(client);
    }
}

TEST(Session, CompletedHandshakeGoesOnToTheGreeting)
{
    ProxyRunner proxy;
    {
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(proxy.waitForCount("ProxySession::readClientVersion", 1));
    }
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    EXPECT_EQ(proxy.lines(), (Lines{
                                 "ProxySession Create",
                                 "ProxySession::start",
                                 "ProxySession::asyncHandshake",
                                 "ProxySession::asyncHandshake inner",
                                 "ProxySession::readClientVersion",
                                 "ProxySession::readClientVersion inner",
                                 "ProxySession Destroy",
                             }));
}

TEST(Session, SilentClientHoldsUpNoOne)
{
    ProxyRunner proxy;
    TlsClient silent(proxy.port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(proxy.waitForCount("ProxySession::asyncHandshake", 1));

    // A later client gets through its handshake and greeting meanwhile.
    auto other = handshakenClient(proxy.port());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send(userPasswordGreeting()));
    EXPECT_EQ(other->readExact(2), bytes({0x05, 0x02}));

    EXPECT_EQ(proxy.count("ProxySession::asyncHandshake inner"), 1u);
    EXPECT_EQ(proxy.count("ProxySession Destroy"), 0u);
}

TEST(Session, EverySessionOfAMixIsDestroyedOnce)
{
    ProxyRunner proxy;
    constexpr int rounds = 5;
    for (int i = 0; i < rounds; ++i)
    {
        TlsClient closesAtOnce(proxy.port());
        TlsClient plain(proxy.port());
        plain.sendPlain(concat({userPasswordGreeting(), loginRequest()}));
        auto refused = handshakenClient(proxy.port());
        ASSERT_TRUE(refused);
        refused->send(bytes({0x04, 0x01, 0x02}));
        EXPECT_TRUE(refused->closedWithoutReply());
        auto waiting = handshakenClient(proxy.port());
        ASSERT_TRUE(waiting);
        waiting->send(concat({userPasswordGreeting(), loginRequest()}));
        EXPECT_EQ(waiting->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
    }
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 4 * rounds));
    EXPECT_EQ(proxy.count("ProxySession Create"), 4u * rounds);
    EXPECT_EQ(proxy.count("ProxySession Destroy"), 4u * rounds);
}
