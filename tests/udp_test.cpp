// UDP associations: datagrams inside the TLS connection (framed) and through
// a relay port, byte for byte both ways, and every datagram that must not
// pass (other senders, fragments, refused or too many destinations, answers
// from where the client never sent to, over the size or the rate) dropped
// while the association goes on.
#include "support/AccessLogLines.hpp"
#include "support/HttpClient.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"
#include "support/UdpPeer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace std::chrono_literals;
using socks5client::datagramHeaderDomain;
using socks5client::datagramHeaderIpv4;
using socks5client::frame;

namespace
{
constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
const Bytes inStreamReply = bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});

/// With --udp and error replies; given a directory, with an access log in
/// it and metrics too.
ProxySettings udpSettings(const TempDir* dir = nullptr)
{
    ProxySettings settings = testSettings();
    settings.udp = true;
    settings.errorReplies = true;
    if (dir)
    {
        settings.accessLog = dir->path() + "/access.log";
        settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    }
    return settings;
}

/// Logs in and asks for datagrams in the stream; nullptr unless the server agreed.
std::unique_ptr<TlsClient> associateInStream(std::uint16_t proxyPort)
{
    auto client = handshakenClient(proxyPort);
    if (!client || !client->send(concat({userPasswordGreeting(), loginRequest(), socks5client::udpAssociateInStream()})))
        return nullptr;
    const auto answers = client->readExact(4 + inStreamReply.size());
    if (!answers || *answers != concat({bytes({0x05, 0x02, 0x01, 0x00}), inStreamReply}))
        return nullptr;
    return client;
}

/// The next frame from the server: its datagram, header and all.
std::optional<Bytes> readFrame(TlsClient& client)
{
    const auto length = client.readExact(2);
    if (!length)
        return std::nullopt;
    return client.readExact((*length)[0] * 256u + (*length)[1]);
}

/// Sends one datagram to `port` on loopback in the stream and reads the answer's frame.
std::optional<Bytes> echoInStream(TlsClient& client, std::uint16_t port, const Bytes& payload)
{
    if (!client.send(frame(concat({datagramHeaderIpv4(loopback, port), payload}))))
        return std::nullopt;
    return readFrame(client);
}

/// The metric's value in the scrape, or -1.
long long metricValue(const std::string& text, const std::string& sample)
{
    const auto at = text.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + sample.size() + 2));
}

std::string scrape(std::uint16_t port)
{
    return http::exchange(port, http::getRequest("/metrics")).raw;
}
} // namespace

TEST(UdpAssociation, CarriesDatagramsInTheStreamByteForByteToAddressesAndNames)
{
    TempDir dir;
    const ProxySettings settings = udpSettings(&dir);
    ProxyRunner proxy(settings);
    UdpEcho echo;
    auto client = associateInStream(proxy.port());
    ASSERT_TRUE(client);

    std::uint64_t bytesSent = 0;
    for (const std::size_t size : {1u, 1400u, 8000u, 8192u})
    {
        const Bytes payload = randomBytes(size, static_cast<std::uint32_t>(size));
        const auto answer = echoInStream(*client, echo.port(), payload);
        // The answer names where it came from: the echo server's address.
        ASSERT_TRUE(answer) << size;
        EXPECT_EQ(*answer, concat({datagramHeaderIpv4(loopback, echo.port()), payload})) << size;
        bytesSent += size;
    }
    // A name is looked up (here by the test's name server: 127.0.0.1).
    const Bytes named = bytes("by name");
    ASSERT_TRUE(client->send(frame(concat({datagramHeaderDomain("echo.test", echo.port()), named}))));
    EXPECT_EQ(readFrame(*client), concat({datagramHeaderIpv4(loopback, echo.port()), named}));
    bytesSent += named.size();
    // An IPv6 destination goes out of a socket of that family.
    UdpEcho echo6("::1");
    const std::array<std::uint8_t, 16> ipv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes toIpv6 = bytes("over IPv6");
    ASSERT_TRUE(client->send(frame(concat({socks5client::datagramHeaderIpv6(ipv6Loopback, echo6.port()), toIpv6}))));
    EXPECT_EQ(readFrame(*client), concat({socks5client::datagramHeaderIpv6(ipv6Loopback, echo6.port()), toIpv6}));
    bytesSent += toIpv6.size();

    const std::string metrics = scrape(proxy.metricsPort());
    EXPECT_EQ(metricValue(metrics, "tlsocks_udp_associations_total{form=\"stream\"}"), 1);
    EXPECT_EQ(metricValue(metrics, "tlsocks_udp_datagrams_total{direction=\"client_to_destination\"}"), 6);
    EXPECT_EQ(metricValue(metrics, "tlsocks_udp_datagrams_total{direction=\"destination_to_client\"}"), 6);

    client.reset();
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    const auto lines = accesslog::waitForLines(settings.accessLog, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("step"), "udp");
    EXPECT_EQ(lines[0].at("dest"), "-");
    EXPECT_EQ(lines[0].at("connected"), "-");
    EXPECT_EQ(lines[0].at("user"), testUser);
    EXPECT_EQ(lines[0].at("up"), std::to_string(bytesSent));
    EXPECT_EQ(lines[0].at("down"), std::to_string(bytesSent));
    EXPECT_EQ(lines[0].at("datagrams-up"), "6");
    EXPECT_EQ(lines[0].at("datagrams-down"), "6");
    EXPECT_EQ(proxy.count("ProxySession::udpAssociate"), 1u);
}

TEST(UdpAssociation, RelayPortTakesOnlyTheClientsAddressAndPortAndClosesWithTheConnection)
{
    ProxyRunner proxy(udpSettings());
    UdpEcho echo;
    // The request names the destination, as v2ray does, not the client's
    // port: the port is the one the first datagram comes from.
    const Bytes request = socks5client::udpAssociateIpv4(loopback, echo.port());
    auto client = handshakenClient(proxy.port());
    ASSERT_TRUE(client && client->send(concat({userPasswordGreeting(), loginRequest(), request})));
    const auto reply = client->readExact(4 + 10);
    ASSERT_TRUE(reply);
    // The relay port is on the address the client reached.
    ASSERT_EQ(Bytes(reply->begin(), reply->begin() + 12),
              concat({bytes({0x05, 0x02, 0x01, 0x00}), bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1})}));
    const std::uint16_t relayPort = static_cast<std::uint16_t>((*reply)[12] * 256 + (*reply)[13]);
    ASSERT_NE(relayPort, 0);

    // A datagram that is not a whole one, from another port, locks nothing.
    UdpPeer stray("127.0.0.1");
    ASSERT_TRUE(stray.sendTo(bytes({0x00, 0x00, 0x01}), "127.0.0.1", relayPort));
    UdpPeer mine("127.0.0.1");
    const Bytes payload = randomBytes(1400, 7);
    ASSERT_TRUE(mine.sendTo(concat({datagramHeaderIpv4(loopback, echo.port()), payload}), "127.0.0.1", relayPort));
    sockaddr_in from{};
    const auto answer = mine.receive(5s, &from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, concat({datagramHeaderIpv4(loopback, echo.port()), payload}));
    EXPECT_EQ(ntohs(from.sin_port), relayPort);

    // Another port of the client's address, another address, a fragment and
    // a header that is not one: none of them reaches the echo server.
    UdpPeer otherPort("127.0.0.1");
    UdpPeer otherAddress("127.0.0.2");
    const Bytes toEcho = concat({datagramHeaderIpv4(loopback, echo.port()), bytes("x")});
    ASSERT_TRUE(otherPort.sendTo(toEcho, "127.0.0.1", relayPort));
    ASSERT_TRUE(otherAddress.sendTo(toEcho, "127.0.0.1", relayPort));
    ASSERT_TRUE(mine.sendTo(concat({datagramHeaderIpv4(loopback, echo.port(), 1), bytes("x")}), "127.0.0.1", relayPort));
    ASSERT_TRUE(mine.sendTo(concat({bytes({0x00, 0x01}), toEcho}), "127.0.0.1", relayPort));
    // The last one is sent well after the others: when it comes back, they
    // have all been judged.
    ASSERT_TRUE(mine.sendTo(concat({datagramHeaderIpv4(loopback, echo.port()), bytes("last")}), "127.0.0.1", relayPort));
    EXPECT_EQ(mine.receive(5s), concat({datagramHeaderIpv4(loopback, echo.port()), bytes("last")}));
    EXPECT_EQ(echo.received(), 2u);
    EXPECT_FALSE(otherPort.receive(200ms));
    EXPECT_FALSE(otherAddress.receive(0ms));

    // Closing the connection ends the association and its port.
    client.reset();
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    ASSERT_TRUE(mine.sendTo(concat({datagramHeaderIpv4(loopback, echo.port()), bytes("late")}), "127.0.0.1", relayPort));
    EXPECT_FALSE(mine.receive(300ms));
    EXPECT_EQ(echo.received(), 2u);
}

TEST(UdpAssociation, DropsWhatItMustAndGoesOn)
{
    // Each case sends its datagrams, then one the echo server answers: the
    // association is still there, and only the expected ones passed.
    struct Case
    {
        const char* name;
        std::function<void(ProxySettings&, std::uint16_t denied)> configure;
        std::function<Bytes(std::uint16_t echo, std::uint16_t denied)> datagrams; ///< frames, back to back
        std::size_t passing;
        const char* dropReason;
        long long dropped;
        /// The closing datagram waits this long: the rate's bucket refills.
        std::chrono::milliseconds pause{0};
    };
    auto frames = [](std::initializer_list<Bytes> datagrams) {
        Bytes out;
        for (const auto& d : datagrams)
            out = concat({out, frame(d)});
        return out;
    };
    const std::vector<Case> cases{
        {"fragment", [](ProxySettings&, std::uint16_t) {},
         [&](std::uint16_t echo, std::uint16_t) {
             return frames({concat({datagramHeaderIpv4(loopback, echo, 1), bytes("a")}),
                            concat({datagramHeaderIpv4(loopback, echo, 0x81), bytes("b")})});
         },
         0, "fragment", 2},
        {"malformed", [](ProxySettings&, std::uint16_t) {},
         [&](std::uint16_t echo, std::uint16_t) {
             Bytes badRsv = datagramHeaderIpv4(loopback, echo);
             badRsv[1] = 1;
             return frames({badRsv, bytes({0, 0, 0, 9, 1, 2, 3}), bytes({0, 0, 0, 1, 127}), Bytes{},
                            datagramHeaderDomain("", echo)});
         },
         0, "malformed", 5},
        {"size", [](ProxySettings& s, std::uint16_t) { s.udpLimits.maxDatagram = 100; },
         [&](std::uint16_t echo, std::uint16_t) {
             return frames({concat({datagramHeaderIpv4(loopback, echo), randomBytes(100)}),
                            concat({datagramHeaderIpv4(loopback, echo), randomBytes(101)}),
                            concat({datagramHeaderIpv4(loopback, echo), randomBytes(9000)})});
         },
         1, "size", 2},
        {"rule", [](ProxySettings& s, std::uint16_t denied) {
             s.destinationRules.deny("127.0.0.1:" + std::to_string(denied));
         },
         [&](std::uint16_t echo, std::uint16_t denied) {
             return frames({concat({datagramHeaderIpv4(loopback, denied), bytes("no")}),
                            concat({datagramHeaderDomain("denied.test", denied), bytes("no")}),
                            concat({datagramHeaderIpv4(loopback, echo), bytes("yes")})});
         },
         1, "rule", 2},
        {"destinations", [](ProxySettings& s, std::uint16_t) { s.udpLimits.maxDestinations = 1; },
         [&](std::uint16_t echo, std::uint16_t denied) {
             return frames({concat({datagramHeaderIpv4(loopback, echo), bytes("first")}),
                            concat({datagramHeaderIpv4(loopback, denied), bytes("second")}),
                            concat({datagramHeaderIpv4(loopback, echo), bytes("first again")})});
         },
         2, "destinations", 1},
        {"rate", [](ProxySettings& s, std::uint16_t) { s.udpLimits.rate = 3; },
         [&](std::uint16_t echo, std::uint16_t) {
             Bytes out;
             for (int i = 0; i < 10; ++i)
                 out = concat({out, frame(concat({datagramHeaderIpv4(loopback, echo), bytes("r")}))});
             return out;
         },
         3, "rate", 7, 1100ms},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UdpEcho echo;
        UdpPeer denied; // never reached
        ProxySettings settings = udpSettings();
        settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        c.configure(settings, denied.port());
        ProxyRunner proxy(settings);
        auto client = associateInStream(proxy.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(c.datagrams(echo.port(), denied.port())));
        std::this_thread::sleep_for(c.pause);
        ASSERT_TRUE(client->send(frame(concat({datagramHeaderIpv4(loopback, echo.port()), bytes("end")}))));
        // Answers come in the order sent: those that passed, then the end.
        std::size_t answered = 0;
        for (bool ended = false; !ended;)
        {
            const auto answer = readFrame(*client);
            ASSERT_TRUE(answer) << "after " << answered << " answers";
            ended = answer->size() >= 3 && Bytes(answer->end() - 3, answer->end()) == bytes("end");
            answered += ended ? 0 : 1;
            ASSERT_LE(answered, c.passing);
        }
        EXPECT_EQ(answered, c.passing);
        EXPECT_FALSE(denied.receive(0ms));
        // A name's datagram is judged once its lookup has answered.
        const std::string sample = std::string("tlsocks_udp_datagrams_dropped_total{reason=\"") + c.dropReason + "\"}";
        long long dropped = -1;
        for (int i = 0; i < 50 && (dropped = metricValue(scrape(proxy.metricsPort()), sample)) < c.dropped; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(UdpAssociation, TakesAnswersOnlyFromWhereTheClientSentAndEndsWhenIdle)
{
    TempDir dir;
    ProxySettings settings = udpSettings(&dir);
    settings.udpLimits.idleTimeout = 1s;
    ProxyRunner proxy(settings);
    UdpEcho echo;
    auto client = associateInStream(proxy.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(echoInStream(*client, echo.port(), bytes("one")));

    // A stranger who learnt the association's outbound port sends to it.
    UdpPeer stranger;
    ASSERT_TRUE(stranger.sendTo(bytes("injected"), echo.lastSender()));
    const auto next = echoInStream(*client, echo.port(), bytes("two"));
    EXPECT_EQ(next, concat({datagramHeaderIpv4(loopback, echo.port()), bytes("two")}));
    EXPECT_EQ(metricValue(scrape(proxy.metricsPort()),
                          "tlsocks_udp_datagrams_dropped_total{reason=\"unknown-source\"}"),
              1);

    // Nothing moves: the association ends after the limit, connection and all.
    const auto quietFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.waitForCount("UDP association idle timed out", 1, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 800ms);
    Bytes rest;
    EXPECT_NE(client->readToEnd(rest), TlsClient::End::timeout);
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    const auto lines = accesslog::waitForLines(settings.accessLog, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("outcome"), "timeout:idle");
    EXPECT_EQ(lines[0].at("datagrams-down"), "2");
}

TEST(UdpAssociation, RefusedAsACommandNotSupportedWithoutTheOption)
{
    ProxySettings settings = testSettings();
    settings.errorReplies = true;
    ProxyRunner proxy(settings);
    for (const Bytes& request : {socks5client::udpAssociateInStream(), socks5client::udpAssociateIpv4({0, 0, 0, 0}, 0)})
    {
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client && client->send(concat({userPasswordGreeting(), loginRequest(), request})));
        EXPECT_EQ(client->readExact(4 + 10), concat({bytes({0x05, 0x02, 0x01, 0x00}),
                                                     bytes({0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}));
        EXPECT_TRUE(client->closedWithoutReply());
    }
}
