// --proxy-protocol: behind a load balancer, the client a PROXY header names
// is the session's client (access log, per-address cap); a connection
// without a valid header, or from a peer not trusted to send one, is closed
// while other clients go on being served.
#include "support/AccessLogLines.hpp"
#include "support/HttpClient.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyHeaders.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Sockets.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
using accesslog::Fields;
using accesslog::waitForLines;

const Bytes methodAndStatus = bytes({0x05, 0x02, 0x01, 0x00});

/// A version 2 header: PROXY (or LOCAL with `local`) for TCP over IPv4
/// from a.b.c.d:port to 10.0.0.1:8043, with a TLV after the addresses.
Bytes v2Ipv4(std::array<std::uint8_t, 4> source, std::uint16_t port, bool local = false)
{
    return proxyheader::v2(local ? proxyheader::local : proxyheader::proxy, proxyheader::tcp4,
                           proxyheader::ipv4Block(source, {10, 0, 0, 1}, port, 8043),
                           proxyheader::tlv(proxyheader::authority, "proxy.example.org"));
}

using proxyheader::v1;

/// After the header and the handshake: greeting, login and a request to the
/// echo server, and one byte there and back.
bool relayOneByte(TlsClient& client, std::uint16_t echoPort)
{
    const Bytes request = connectIpv4(0x7F000001, echoPort);
    return client.send(concat({userPasswordGreeting(), loginRequest(), request})) &&
           client.readExact(4 + request.size()) == concat({methodAndStatus, replyTo(request)}) &&
           client.send(bytes({0x2A})) && client.readExact(1) == bytes({0x2A});
}

/// The text /metrics answers with, response head and all.
std::string scrape(std::uint16_t port)
{
    return http::fetch(kit::ipv4Address("127.0.0.1", port), "GET /metrics HTTP/1.0\r\n\r\n", 10s);
}

ProxySettings behindBalancer()
{
    ProxySettings settings = testSettings();
    settings.proxyProtocol = true;
    return settings;
}

/// True when the proxy ends the TCP connection without sending a byte.
bool closedSilently(TlsClient& client)
{
    Bytes received;
    return client.plainReadToEnd(received) && received.empty();
}
} // namespace

TEST(ProxyProtocol, TheAccessLogShowsTheClientTheHeaderNames)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    ProxySettings settings = behindBalancer();
    settings.accessLog = dir.path() + "/access.log";
    ProxyRunner proxy(settings);

    struct Case
    {
        const char* name;
        Bytes header;
        const char* client; ///< nullptr: the connection's own, 127.0.0.1 and its port
    };
    const Case cases[] = {
        {"v1 TCP4", v1("TCP4", "192.0.2.7 10.0.0.1 51234 8043"), "192.0.2.7:51234"},
        {"v1 TCP6", v1("TCP6", "2001:db8::7 2001:db8::1 40000 8043"), "[2001:db8::7]:40000"},
        {"v1 UNKNOWN", v1("UNKNOWN", ""), nullptr},
        {"v2 PROXY with a TLV", v2Ipv4({198, 51, 100, 9}, 60001), "198.51.100.9:60001"},
        {"v2 LOCAL (health check)", v2Ipv4({198, 51, 100, 9}, 60001, true), nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        TlsClient client(proxy.port());
        // The header and the ClientHello arrive in one segment: the proxy must
        // leave the hello for the TLS stream.
        ASSERT_TRUE(client.handshakeAfter(c.header)) << c.name;
        ASSERT_TRUE(relayOneByte(client, echo.port())) << c.name;
        expected.push_back(c.client ? c.client : "127.0.0.1:" + std::to_string(client.localPort()));
        client.close();
        ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    }
    const auto lines = waitForLines(settings.accessLog, std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].at("client"), expected[i]) << cases[i].name;
        EXPECT_EQ(lines[i].at("step"), "relay") << cases[i].name;
    }
    // The trace names the new step like the others, and nothing else is new.
    EXPECT_EQ(proxy.count("ProxySession::readProxyHeader"), std::size(cases));
    EXPECT_EQ(proxy.count("ProxySession::readProxyHeader inner"), std::size(cases));
}

TEST(ProxyProtocol, AHeaderInPiecesIsWaitedForWithoutHoldingUpOthers)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxyRunner proxy(behindBalancer());

    // One client sends its header a byte at a time; meanwhile another is
    // served from start to end.
    const Bytes header = v1("TCP6", "2001:db8::7 2001:db8::1 40000 8043");
    TlsClient slow(proxy.port());
    ASSERT_TRUE(slow.sendPlain(Bytes(header.begin(), header.begin() + 20)));
    TlsClient other(proxy.port());
    ASSERT_TRUE(other.handshakeAfter(v2Ipv4({192, 0, 2, 1}, 1000)));
    ASSERT_TRUE(relayOneByte(other, echo.port()));
    for (std::size_t i = 20; i < header.size(); ++i)
    {
        ASSERT_TRUE(slow.sendPlain(Bytes{header[i]}));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(slow.handshake());
    EXPECT_TRUE(relayOneByte(slow, echo.port()));
}

TEST(ProxyProtocol, AConnectionWithoutAValidHeaderIsClosedAndSaysWhy)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    ProxySettings settings = behindBalancer();
    settings.accessLog = dir.path() + "/access.log";
    settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    ProxyRunner proxy(settings);

    struct Case
    {
        const char* name;
        std::function<bool(TlsClient&)> send;
        const char* line;
    };
    const Case cases[] = {
        // A client that reached the proxy without the balancer.
        {"TLS without a header", [](TlsClient& c) { return !c.handshake(); },
         "PROXY header refused: not a PROXY protocol header"},
        {"v1 without CRLF",
         [](TlsClient& c) {
             Bytes line = v1("UNKNOWN", std::string(200, 'x'));
             line.resize(line.size() - 2); // the CRLF cut off
             return c.sendPlain(line);
         },
         "PROXY header refused: no CRLF within 107 bytes"},
        {"v2 too long",
         [](TlsClient& c) {
             return c.sendPlain(proxyheader::v2(proxyheader::proxy, proxyheader::tcp4, {}, {}, 0x1000));
         },
         "PROXY header refused: longer than 2048 bytes"},
        {"v1 bad port", [](TlsClient& c) { return c.sendPlain(v1("TCP4", "192.0.2.1 10.0.0.1 70000 8043")); },
         "PROXY header refused: bad port"},
        {"half a header, then the end",
         [](TlsClient& c) {
             const Bytes header = v2Ipv4({192, 0, 2, 1}, 1000);
             if (!c.sendPlain(Bytes(header.begin(), header.begin() + 20)))
                 return false;
             c.shutdownWrite();
             return true;
         },
         "PROXY header refused: the connection ended before the header did"},
    };
    for (const auto& c : cases)
    {
        TlsClient client(proxy.port());
        ASSERT_TRUE(c.send(client)) << c.name;
        EXPECT_TRUE(closedSilently(client)) << c.name;
        EXPECT_TRUE(proxy.waitForCount(c.line, 1)) << c.name;
    }
    // Meanwhile the proxy serves whoever comes with a good header.
    TlsClient good(proxy.port());
    ASSERT_TRUE(good.handshakeAfter(v2Ipv4({192, 0, 2, 1}, 1000)));
    EXPECT_TRUE(relayOneByte(good, echo.port()));
    good.close();
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    const auto lines = waitForLines(settings.accessLog, std::size(cases) + 1);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(lines[i].at("outcome"), "error:proxy-header") << cases[i].name;
        EXPECT_EQ(lines[i].at("step"), "proxy-header") << cases[i].name;
    }
    EXPECT_NE(scrape(proxy.metricsPort())
                  .find("tlsocks_proxy_headers_refused_total{reason=\"invalid\"} " + std::to_string(std::size(cases)) + "\n"),
              std::string::npos);
}

TEST(ProxyProtocol, OnlyTrustedPeersMaySendHeaders)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = behindBalancer();
    settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    settings.proxySources.allowPeer("127.0.0.2");
    settings.proxySources.allowPeer("127.0.1.0/24");
    ProxyRunner proxy(settings);

    for (const char* untrusted : {"127.0.0.1", "127.0.0.3", "127.0.2.1"})
    {
        TlsClient client(proxy.port(), 10s, untrusted);
        ASSERT_TRUE(client.sendPlain(v2Ipv4({192, 0, 2, 1}, 1000)));
        EXPECT_TRUE(closedSilently(client)) << untrusted;
    }
    EXPECT_TRUE(proxy.waitForCount("Connection closed: peer not trusted to send a PROXY header", 3));
    // Refused before any session exists, and counted.
    EXPECT_EQ(proxy.count("ProxySession Create"), 0u);
    EXPECT_NE(scrape(proxy.metricsPort()).find("tlsocks_proxy_headers_refused_total{reason=\"untrusted\"} 3\n"),
              std::string::npos);
    for (const char* trusted : {"127.0.0.2", "127.0.1.200"})
    {
        TlsClient client(proxy.port(), 10s, trusted);
        ASSERT_TRUE(client.handshakeAfter(v2Ipv4({192, 0, 2, 1}, 1000))) << trusted;
        EXPECT_TRUE(relayOneByte(client, echo.port())) << trusted;
    }
}

TEST(ProxyProtocol, ThePerAddressCapCountsTheClientTheHeaderNames)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = behindBalancer();
    settings.maxPendingPerAddress = 2;
    ProxyRunner proxy(settings);

    // Every connection comes from the balancer, 127.0.0.1; the cap applies
    // to the clients behind it.
    auto from = [&](std::array<std::uint8_t, 4> client, std::uint16_t port) {
        auto c = std::make_unique<TlsClient>(proxy.port());
        return c->handshakeAfter(v2Ipv4(client, port)) ? std::move(c) : nullptr;
    };
    // A relay no longer counts as pending.
    auto relay = from({203, 0, 113, 1}, 1);
    ASSERT_TRUE(relay && relayOneByte(*relay, echo.port()));
    auto first = from({203, 0, 113, 1}, 2);
    auto second = from({203, 0, 113, 1}, 3);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(from({203, 0, 113, 1}, 4));
    EXPECT_TRUE(proxy.waitForCount("Connection closed: too many sessions pending from one address", 1));
    // Other clients behind the same balancer are served.
    for (std::uint8_t host = 2; host < 6; ++host)
    {
        auto other = from({203, 0, 113, host}, 5);
        ASSERT_TRUE(other && relayOneByte(*other, echo.port())) << int(host);
    }
    // A pending session that ends gives its place back (the refused one and
    // the four others are gone already).
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 5));
    second.reset();
    ASSERT_TRUE(proxy.waitForCount("ProxySession Destroy", 6));
    auto again = from({203, 0, 113, 1}, 6);
    ASSERT_TRUE(again && relayOneByte(*again, echo.port()));
}

TEST(ProxyProtocol, TheHandshakeLimitCoversTheHeader)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    ProxySettings settings = behindBalancer();
    settings.handshakeTimeout = 1s;
    settings.accessLog = dir.path() + "/access.log";
    ProxyRunner proxy(settings);

    TlsClient silent(proxy.port());
    TlsClient partial(proxy.port());
    ASSERT_TRUE(partial.sendPlain(bytes("PROXY TCP4 192.0.2.1")));
    EXPECT_TRUE(closedSilently(silent));
    EXPECT_TRUE(closedSilently(partial));
    EXPECT_TRUE(proxy.waitForCount("Handshake timed out", 2));
    EXPECT_EQ(proxy.count("PROXY header refused: Operation canceled"), 0u);
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    for (const auto& line : waitForLines(settings.accessLog, 2))
    {
        EXPECT_EQ(line.at("outcome"), "timeout:handshake");
        EXPECT_EQ(line.at("step"), "proxy-header");
    }
}
