// Sessions as the listener makes them: lifetime, TLS handshake, trace lines.
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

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

TEST(Session, ClientThatClosesAtOnceWritesTheFiveLines)
{
    ProxyRunner proxy;
    {
        TlsClient client(proxy.port());
        ASSERT_TRUE(client.connected());
    }
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    EXPECT_EQ(proxy.lines(), handshakeFailedLines);
}

TEST(Session, ClientResettingMidHandshakeEndsItsSession)
{
    ProxyRunner proxy;
    TlsClient client(proxy.port());
    ASSERT_TRUE(client.sendPlain(bytes({0x16, 0x03, 0x01, 0x00, 0x40, 0x01}))); // half a ClientHello
    ASSERT_TRUE(proxy.waitForCount("ProxySession::asyncHandshake", 1));
    client.reset();
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    EXPECT_EQ(proxy.lines(), handshakeFailedLines);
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

TEST(Session, PlainSocks5GreetingAloneIsRefusedAtOnce)
{
    ProxyRunner proxy;
    // curl pointed straight at the port: four bytes in clear, fewer than a
    // TLS record header, and then it waits for an answer.
    TlsClient client(proxy.port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.sendPlain(bytes({0x05, 0x02, 0x00, 0x02})));
    Bytes received;
    EXPECT_TRUE(client.plainReadToEnd(received)) << "the connection was left open";
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    EXPECT_EQ(proxy.lines(), handshakeFailedLines);
}

TEST(Session, PlainSocks5ClientIsDisconnected)
{
    ProxyRunner proxy;
    TlsClient client(proxy.port());
    // Greeting and login in one piece: more than a TLS record header's worth.
    ASSERT_TRUE(client.sendPlain(concat({userPasswordGreeting(), loginRequest()})));
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 1));
    EXPECT_EQ(proxy.lines(), handshakeFailedLines);
    // The client gets at most the TLS library's alert about the failed
    // handshake, and then the end of the connection.
    Bytes received;
    EXPECT_TRUE(client.plainReadToEnd(received));
    EXPECT_LE(received.size(), 7u);
    if (!received.empty())
    {
        EXPECT_EQ(received[0], 0x15); // a TLS alert record
    }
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
