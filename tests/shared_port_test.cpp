// One port for the proxy and a website: with a fallback, a client that does
// not speak SOCKS5 after the handshake (a browser) is relayed to the web
// server with the bytes it sent; with a server name passed on, a ClientHello
// naming it is not answered here and reaches its own server untouched. SOCKS5
// clients on the same port are served as always.
#include "support/AccessLogLines.hpp"
#include "support/HttpClient.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyHeaders.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Sockets.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <thread>

using namespace std::chrono_literals;

namespace
{
// Starts with 'G' rather than the SOCKS version byte 0x05, which is what makes the proxy treat the
// client as a browser.
const Bytes request = bytes("GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
const Bytes answer = bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");

/// A server of the operator's: collects what arrives and, once `expected`
/// bytes have, answers with `reply`, then collects on until the end.
LoopbackServer::Handler answerAfter(std::size_t expected, Bytes reply, LoopbackServer::Collected& sink)
{
    // The handler outlives this call, so the size and the reply are copied into it. The sink is
    // held by reference and must outlive the server, which is why the tests declare it first.
    return [expected, reply, &sink](Connection& connection) {
        std::size_t got = 0;
        bool answered = false;
        for (;;)
        {
            // Tested before each read, so the reply goes out as soon as enough bytes are in,
            // however many pieces they came in. Once a write has succeeded it is not repeated.
            if (!answered && got >= expected)
                answered = connection.write(reply);
            const Bytes some = connection.readSome();
            if (some.empty())
                return;
            got += some.size();
            // Taken after the blocking read and held only while appending, so a test thread can
            // look at the data while the handler waits for more.
            std::lock_guard lock(sink.mutex);
            sink.data.insert(sink.data.end(), some.begin(), some.end());
        }
    };
}

// A proxyHeader of 0 means that no PROXY header is sent ahead of the client's bytes; 1 and 2
// choose the version of the header.
ProxySettings::Backend backendAt(std::uint16_t port, int proxyHeader = 0)
{
    return {tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), proxyHeader};
}

/// The PROXY header a backend should get for a client on loopback.
Bytes expectedHeader(int version, std::uint16_t clientPort, std::uint16_t proxyPort)
{
    if (version == 1)
        return proxyheader::v1("TCP4", "127.0.0.1", "127.0.0.1", clientPort, proxyPort);
    if (version == 2)
        return proxyheader::v2(proxyheader::proxy, proxyheader::tcp4,
                               proxyheader::ipv4Block({127, 0, 0, 1}, {127, 0, 0, 1}, clientPort, proxyPort));
    // Version 0 gives no bytes, so callers can put the result in front of the payload without
    // treating that case apart.
    return {};
}

/// Greeting, login and a request to the echo server, one byte there and back.
bool relayOneByte(TlsClient& client, std::uint16_t echoPort)
{
    const Bytes connect = connectIpv4(0x7F000001, echoPort);
    // Greeting, login and request are sent together without waiting for replies. The answers are
    // then read as one run: two bytes for the method, two for the login and the reply to the
    // request, 4 + 10 = 14 bytes for IPv4. The chain stops at the first step that fails.
    return client.send(concat({userPasswordGreeting(), loginRequest(), connect})) &&
           client.readExact(4 + connect.size()) == concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(connect)}) &&
           client.send(bytes({0x2A})) && client.readExact(1) == bytes({0x2A});
}

/// The one line of the outcome among `lines`; empty fields when there is none.
accesslog::Fields passedLine(const std::vector<accesslog::Fields>& lines, const std::string& outcome)
{
    std::vector<accesslog::Fields> found;
    for (const auto& line : lines)
        if (line.at("outcome") == outcome)
            found.push_back(line);
    EXPECT_EQ(found.size(), 1u) << outcome;
    return found.empty() ? accesslog::Fields{{"dest", ""}, {"connected", ""}, {"user", ""}, {"up", ""}, {"down", ""}}
                         : found.front();
}

// Polls for up to 500 times 10 ms, about five seconds, and succeeds on at least `size` bytes.
// Callers that need the exact content compare the snapshot themselves.
bool waitForData(LoopbackServer::Collected& sink, std::size_t size)
{
    for (int i = 0; i < 500 && sink.snapshot().size() < size; ++i)
        std::this_thread::sleep_for(10ms);
    return sink.snapshot().size() >= size;
}

// Each PROXY header version gets its own proxy and servers, so the counts of sessions, log lines
// and metrics start from zero in every round.
TEST(SharedPort, ABrowserReachesTheFallbackWithWhatItSentAndSocksStaysAsItWas)
{
    for (const int version : {0, 1, 2})
    {
        SCOPED_TRACE("PROXY header version " + std::to_string(version));
        LoopbackServer::Collected received;
        // Built with zero ports because neither the browser nor the proxy exists yet. Only its
        // size is used, to tell the web server when to answer; the header with the real ports is
        // compared further down.
        const Bytes header = expectedHeader(version, 0, 0);
        LoopbackServer web(answerAfter(header.size() + request.size(), answer, received));
        LoopbackServer echo(LoopbackServer::echo());
        TempDir dir;
        ProxySettings settings = testSettings();
        settings.fallback = backendAt(web.port(), version);
        settings.accessLog = dir.path() + "/access.log";
        // Port 0 lets the system pick a free one, which is read back through metricsPort() once
        // the proxy runs.
        settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        ProxyRunner proxy(settings);

        TlsClient browser(proxy.port());
        TlsClient::Hello hello;
        // ALPN names go on the wire with a length byte before each: 2 for "h2", 8 for "http/1.1".
        // The client lists h2 first, yet http/1.1 has to be the one selected.
        hello.alpn = "\x02h2\x08http/1.1";
        ASSERT_TRUE(browser.handshake(hello));
        EXPECT_EQ(browser.alpnSelected(), "http/1.1");
        ASSERT_TRUE(browser.send(request));
        EXPECT_EQ(browser.readExact(answer.size()), answer);
        // The header must name the browser's own port and the port it connected to, not those of
        // the proxy's connection to the web server. The request follows it directly.
        EXPECT_EQ(received.snapshot(), concat({expectedHeader(version, browser.localPort(), proxy.port()), request}));

        // SOCKS5 on the same port, offering no ALPN or another protocol.
        for (const char* alpn : {static_cast<const char*>(nullptr), "\x02h2"})
        {
            TlsClient client(proxy.port());
            TlsClient::Hello socksHello;
            socksHello.alpn = alpn;
            ASSERT_TRUE(client.handshake(socksHello));
            EXPECT_EQ(client.alpnSelected(), "");
            EXPECT_TRUE(relayOneByte(client, echo.port()));
        }
        // The fallback relay lasts as long as the browser stays connected, so it has to be closed
        // before waiting for the sessions to end. The SOCKS5 clients went out of scope with their
        // loop.
        browser.close();
        ASSERT_TRUE(proxy.waitUntilAllDestroyed());
        // Three sessions, three lines: one browser and two SOCKS5 clients.
        const auto lines = accesslog::waitForLines(settings.accessLog, 3);
        ASSERT_EQ(lines.size(), 3u);
        const auto line = passedLine(lines, "fallback");
        EXPECT_EQ(line.at("connected"), "127.0.0.1:" + std::to_string(web.port()));
        // A browser names no destination and logs in as no one, so both fields hold a dash; only
        // the address actually connected to is known.
        EXPECT_EQ(line.at("dest"), "-");
        EXPECT_EQ(line.at("user"), "-");
        // Counts the client's own bytes, 45 for this request. A PROXY header is the proxy's
        // addition and stays out of the figure in all three rounds.
        EXPECT_EQ(line.at("up"), std::to_string(request.size()));
        EXPECT_EQ(line.at("down"), std::to_string(answer.size()));
        EXPECT_EQ(proxy.count("ProxySession::connectFallback inner"), 1u);
        const std::string metrics = http::fetch(kit::ipv4Address("127.0.0.1", proxy.metricsPort()),
                                                "GET /metrics HTTP/1.0\r\n\r\n", 10s);
        // The newline is part of the search, so a count of 1 cannot be matched by 10 or more.
        EXPECT_NE(metrics.find("tlsocks_sessions_ended_total{outcome=\"fallback\"} 1\n"), std::string::npos);
        EXPECT_NE(metrics.find("tlsocks_sessions_ended_total{outcome=\"relayed\"} 2\n"), std::string::npos);
    }
}

// The first byte alone decides the path: once it is 5, a greeting that cannot be served ends the
// session and is not handed to the web server.
TEST(SharedPort, WhatStartsLikeSocksStaysOnTheSocksPath)
{
    LoopbackServer::Collected received;
    LoopbackServer web(LoopbackServer::collectInto(received));
    ProxySettings settings = testSettings();
    settings.fallback = backendAt(web.port());
    ProxyRunner proxy(settings);
    // Marks where the trace stands before the client connects, so that the last check looks only
    // at lines added after it.
    const std::size_t from = proxy.lines().size();
    // Version 5, then a greeting no method of which is served.
    TlsClient client(proxy.port());
    ASSERT_TRUE(client.handshake());
    // One method is offered, 0x7F, which the proxy does not serve. The letters after it look like
    // a web request and must not change the decision.
    ASSERT_TRUE(client.send(bytes({0x05, 0x01, 0x7F, 'G', 'E', 'T'})));
    EXPECT_TRUE(client.closedWithoutReply());
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    EXPECT_EQ(web.accepted(), 0u);
    EXPECT_EQ(proxy.count("ProxySession::connectFallback"), 0u);
    EXPECT_EQ(proxy.lastLines(from, 1), std::vector<std::string>{"ProxySession Destroy"});
}

TEST(SharedPort, AServerThatCannotBeReachedClosesTheClientAtOnceWithOneLine)
{
    // A server is started only to obtain a port and is gone at the end of the block. With no
    // listener left there, a connection attempt is refused at once instead of timing out.
    std::uint16_t closedPort = 0;
    {
        LoopbackServer gone(LoopbackServer::closeAtOnce());
        closedPort = gone.port();
    }
    TempDir dir;
    ProxySettings settings = testSettings();
    settings.fallback = backendAt(closedPort);
    settings.passSni = {{"pass.example", backendAt(closedPort)}};
    settings.accessLog = dir.path() + "/access.log";
    ProxyRunner proxy(settings);

    TlsClient browser(proxy.port());
    // Succeeds although the web server is down, because the proxy completes the TLS handshake
    // itself and needs the backend only afterwards.
    ASSERT_TRUE(browser.handshake());
    ASSERT_TRUE(browser.send(request));
    Bytes nothing;
    // The browser must see an orderly end without a byte of data, not an error page or a reset.
    EXPECT_EQ(browser.readToEnd(nothing), TlsClient::End::closed);
    EXPECT_TRUE(nothing.empty());
    EXPECT_TRUE(proxy.waitForCount("Fallback connection failed: Connection refused", 1));

    TlsHello hello;
    hello.serverName = "pass.example";
    TlsClient passed(proxy.port());
    // Sent as raw bytes without a TLS handshake of the client's own, because the proxy is to hand
    // this hello on rather than answer it.
    ASSERT_TRUE(passed.sendPlain(clientHelloBytes(hello)));
    EXPECT_TRUE(passed.closedPlain(5s, true)); // an end, not a reset
    EXPECT_TRUE(proxy.waitForCount("Passthrough connection failed: Connection refused", 1));
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    const auto lines = accesslog::waitForLines(settings.accessLog, 2);
    ASSERT_EQ(lines.size(), 2u);
    // Both ways of failing share one outcome. The count of bytes sent up stays 0 even though each
    // client did send something, since it covers what reached a backend.
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.at("outcome"), "error:backend");
        EXPECT_EQ(line.at("up"), "0"); // nothing reached a server
    }
}

TEST(SharedPort, AHelloNamingAServerPassedOnReachesItUntouched)
{
    TlsHello named;
    // Capitals here against "pass.example" in the settings: the name has to match regardless of
    // case, while the bytes passed on keep the client's spelling.
    named.serverName = "Pass.Example";
    const Bytes hello = clientHelloBytes(named);
    // Not TLS at all, so it can reach the client only if the proxy relays the bytes without
    // interpreting them.
    const Bytes reply = bytes("the site's own handshake");
    for (const int version : {0, 2})
    {
        for (const bool inPieces : {false, true})
        {
            SCOPED_TRACE(std::to_string(version) + (inPieces ? ", in pieces" : ", at once"));
            LoopbackServer::Collected received;
            // For version 2 over IPv4 the header has a fixed length, so zero ports give the right
            // size for the server's threshold.
            const Bytes header = expectedHeader(version, 0, 0);
            LoopbackServer site(answerAfter(header.size() + hello.size(), reply, received));
            LoopbackServer echo(LoopbackServer::echo());
            TempDir dir;
            ProxySettings settings = testSettings();
            // Two names with different backends show that the choice follows the name and not
            // merely the first entry.
            settings.passSni = {{"other.example", backendAt(echo.port())},
                                {"pass.example", backendAt(site.port(), version)}};
            settings.accessLog = dir.path() + "/access.log";
            ProxyRunner proxy(settings);

            TlsClient client(proxy.port());
            // One byte per send with a short pause makes the proxy collect the hello over many
            // reads. What it has gathered by the time it knows the name must still reach the site
            // complete and in order.
            if (inPieces)
                for (const std::uint8_t byte : hello)
                {
                    ASSERT_TRUE(client.sendPlain({byte}));
                    std::this_thread::sleep_for(100us);
                }
            else
                ASSERT_TRUE(client.sendPlain(hello));
            ASSERT_TRUE(waitForData(received, header.size() + hello.size()));
            EXPECT_EQ(received.snapshot(), concat({expectedHeader(version, client.localPort(), proxy.port()), hello}));
            // Five more bytes after the hello show that the relay keeps going and does not end
            // with what was read to find the name.
            ASSERT_TRUE(client.sendPlain(bytes("after")));
            ASSERT_TRUE(waitForData(received, header.size() + hello.size() + 5));
            // Ends only the client's sending side. The site's handler then sees the end and
            // returns, which closes its connection and lets the client read to the end below.
            client.shutdownWrite();
            Bytes got;
            ASSERT_TRUE(client.plainReadToEnd(got));
            EXPECT_EQ(got, reply);

            // Any other name, and none, gets this server's own handshake.
            for (const char* name : {"socks.example", static_cast<const char*>(nullptr)})
            {
                TlsClient socks(proxy.port());
                TlsClient::Hello ownHello;
                ownHello.serverName = name;
                ASSERT_TRUE(socks.handshake(ownHello));
                EXPECT_TRUE(relayOneByte(socks, echo.port()));
            }
            client.close();
            ASSERT_TRUE(proxy.waitUntilAllDestroyed());
            const auto lines = accesslog::waitForLines(settings.accessLog, 3);
            ASSERT_EQ(lines.size(), 3u);
            const auto line = passedLine(lines, "passthrough");
            // The log shows the name as the settings write it, in lower case, with the port the
            // client connected to; the site's own port appears only under "connected".
            EXPECT_EQ(line.at("dest"), "pass.example:" + std::to_string(proxy.port()));
            EXPECT_EQ(line.at("connected"), "127.0.0.1:" + std::to_string(site.port()));
            // The hello plus the five bytes of "after". As with the fallback, the PROXY header is
            // left out of the count.
            EXPECT_EQ(line.at("up"), std::to_string(hello.size() + 5));
            EXPECT_EQ(line.at("down"), std::to_string(reply.size()));
        }
    }
}

TEST(SharedPort, AHelloThatNeverEndsIsCutByTheHandshakeLimitWhileOthersAreServed)
{
    LoopbackServer site(LoopbackServer::echo());
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.passSni = {{"pass.example", backendAt(site.port())}};
    // Short enough for the test to see it expire, and well below the five seconds that the checks
    // on the stalled clients allow.
    settings.handshakeTimeout = 1s;
    ProxyRunner proxy(settings);
    TlsHello named;
    named.serverName = "pass.example";
    const Bytes hello = clientHelloBytes(named);

    // One sends all but the last byte of its hello, one a record header that
    // promises more, one ends its connection halfway.
    TlsClient stalled(proxy.port());
    // The server name has arrived by now, but the hello is one byte short, so the proxy must not
    // connect to the site yet.
    ASSERT_TRUE(stalled.sendPlain(Bytes(hello.begin(), hello.end() - 1)));
    TlsClient header(proxy.port());
    // Four bytes of a five-byte record header, so not even the length of the record is complete.
    ASSERT_TRUE(header.sendPlain(bytes({0x16, 0x03, 0x01, 0x40})));
    TlsClient halfway(proxy.port());
    ASSERT_TRUE(halfway.sendPlain(Bytes(hello.begin(), hello.begin() + 40)));
    // With the sending side closed the hello can never be completed, so this session ends at once
    // instead of waiting for the limit.
    halfway.shutdownWrite();
    EXPECT_TRUE(halfway.closedPlain(5s));

    // Served while the two stalled clients are still waiting, which shows that an unfinished hello
    // holds up only its own session.
    TlsClient socks(proxy.port());
    ASSERT_TRUE(socks.handshake());
    EXPECT_TRUE(relayOneByte(socks, echo.port()));
    EXPECT_TRUE(stalled.closedPlain(5s));
    EXPECT_TRUE(header.closedPlain(5s));
    // Two and not three: the client that stopped halfway was ended by its own close, before the
    // limit. None of the three incomplete hellos may have opened a connection to the site.
    EXPECT_EQ(proxy.count("Handshake timed out"), 2u);
    EXPECT_EQ(site.accepted(), 0u);
}
} // namespace
