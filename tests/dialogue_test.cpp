// The SOCKS5 dialogue end to end through a real listener: greeting, login,
// connect request, reply and relay, against loopback destinations.
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Lines = std::vector<std::string>;

namespace
{
/// Lines written from the given one on, up to the session's destruction.
Lines linesAfter(ProxyRunner& proxy, const std::string& first)
{
    // Works on its own copy of the lines, so the iterators stay valid while the proxy goes on
    // writing. The search stops at the first match, which belongs to the wanted session only when
    // the runner has served no other. If the line was never written, the result is empty.
    Lines all = proxy.lines();
    auto from = std::find(all.begin(), all.end(), first);
    return Lines(from, all.end());
}

// The fixture holds at most one proxy at a time. Each test picks its settings through startProxy,
// and may call it again for a proxy with other settings.
class Dialogue : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Empty when a test was skipped before starting a proxy, or gave its last one up with
        // reset().
        if (proxy)
        {
            // Runs after the test body, when its clients and destinations have been destroyed, so
            // a session that is still alive here did not notice the end of its connections.
            EXPECT_TRUE(proxy->waitUntilAllDestroyed());
        }
    }

    void startProxy(ProxySettings settings = testSettings())
    {
        // emplace destroys a runner that is still held before it builds the new one.
        proxy.emplace(std::move(settings));
    }

    std::optional<ProxyRunner> proxy;
};

/// Sends greeting, login and the request in one piece, checks that the
/// request is answered by closing alone, and returns the session's last lines.
Lines linesOfRefusedRequest(ProxyRunner& proxy, const Bytes& request, std::size_t lastLines)
{
    auto client = handshakenClient(proxy.port());
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // lines. The failure is recorded here and the caller gets an empty list, which fails its
    // comparison too.
    EXPECT_TRUE(client);
    if (!client)
        return {};
    // The runner keeps the lines of earlier sessions as well. This count tells lastLines where the
    // lines of interest can begin.
    const std::size_t linesBefore = proxy.lines().size();
    EXPECT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(), request})));
    // 05 02 selects user/password and 01 00 accepts the login. Reading both shows that the session
    // got as far as the request, so the close that follows is the answer to the request and not to
    // the login.
    EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
    EXPECT_TRUE(client->closedWithoutReply());
    // Lets go of the client's end first, so that the wait below does not depend on the client
    // still being there.
    client.reset();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
    return proxy.lastLines(linesBefore, lastLines);
}

// One greeting, the two settings it is tried under, and the answer expected.
struct GreetingCase
{
    const char* name;
    Bytes greeting;
    bool allowNoAuth;
    bool acceptMethodLists;
    // When present, the second byte is the chosen method: 02 leads to the login, 00 straight to
    // the connect request.
    std::optional<Bytes> reply; // none: closed without a reply
};

// A greeting is the version, the number of methods, then the methods. Without acceptMethodLists
// only a single method is taken: 05 02 00 02 is closed even where no-auth is allowed, while the
// same bytes with lists on and no-auth off get 05 02. In 05 03 03 01 00 the usable method is the
// last of three. The empty list counts 0 methods, so the 02 behind it is not an offer.
const GreetingCase greetingCases[] = {
    {"user/password", {0x05, 0x01, 0x02}, false, false, Bytes{0x05, 0x02}},
    {"no-auth allowed", {0x05, 0x01, 0x00}, true, false, Bytes{0x05, 0x00}},
    {"no-auth not allowed", {0x05, 0x01, 0x00}, false, false, std::nullopt},
    {"two methods", {0x05, 0x02, 0x00, 0x02}, true, false, std::nullopt},
    {"version 4", {0x04, 0x01, 0x02}, false, false, std::nullopt},
    {"GSSAPI only", {0x05, 0x01, 0x01}, true, false, std::nullopt},
    {"method FF", {0x05, 0x01, 0xFF}, true, false, std::nullopt},
    {"list with user/password", {0x05, 0x02, 0x00, 0x02}, false, true, Bytes{0x05, 0x02}},
    {"list, no-auth allowed", {0x05, 0x03, 0x03, 0x01, 0x00}, true, true, Bytes{0x05, 0x00}},
    {"list, no-auth not allowed", {0x05, 0x02, 0x01, 0x00}, false, true, std::nullopt},
    {"empty list", {0x05, 0x00, 0x02}, true, true, std::nullopt},
};
} // namespace

TEST_F(Dialogue, GreetingTable)
{
    for (const auto& c : greetingCases)
    {
        SCOPED_TRACE(c.name);
        // The settings are handed over when the proxy is built, so every row needs a proxy of its
        // own. This also makes the counts of 1 below refer to this row's session alone.
        startProxy(testSettings(c.allowNoAuth, c.acceptMethodLists));
        {
            auto client = handshakenClient(proxy->port());
            ASSERT_TRUE(client);
            ASSERT_TRUE(client->send(c.greeting));
            if (c.reply)
            {
                EXPECT_EQ(client->readExact(2), *c.reply);
                // The method byte decides which step writes the trace: 02 gives sendServerVersion,
                // 00 gives sendServerVersionNoAuth.
                const char* step = (*c.reply)[1] == 0x02 ? "ProxySession::sendServerVersion"
                                                         : "ProxySession::sendServerVersionNoAuth";
                // The next step has begun: the login read, or the connect request.
                Lines expected{"ProxySession::readClientVersion",
                               "ProxySession::readClientVersion inner", step, step + std::string(" inner")};
                // With 05 00 there is no login, so the session goes on to the request by itself
                // and a fifth line follows. With 05 02 it stays at four lines until the client
                // sends its login.
                if ((*c.reply)[1] == 0x00)
                    expected.push_back("ProxySession::readConnectRequest");
                // The client can have the reply in hand before the proxy has written its last
                // trace line, so the test waits for that line before it compares. The client is
                // still connected, hence no Destroy line is expected.
                EXPECT_TRUE(proxy->waitForCount(expected.back(), 1));
                EXPECT_EQ(linesAfter(*proxy, "ProxySession::readClientVersion"), expected);
            }
            else
            {
                EXPECT_TRUE(client->closedWithoutReply());
                // Destroy is the session's last line. Waiting for it makes the comparison below
                // see the complete trace, including any line that should not be there.
                ASSERT_TRUE(proxy->waitForCount("ProxySession Destroy", 1));
                EXPECT_EQ(linesAfter(*proxy, "ProxySession::readClientVersion"),
                          (Lines{"ProxySession::readClientVersion", "ProxySession::readClientVersion inner",
                                 "ProxySession Destroy"}));
            }
        }
        // The client went out of scope with the block above, which lets a session that was
        // answered come to its end.
        EXPECT_TRUE(proxy->waitUntilAllDestroyed());
        proxy.reset();
    }
}

TEST_F(Dialogue, GreetingIsGatheredAcrossRecordsAndCutShortEndsTheSession)
{
    startProxy();
    // This client stays connected to the end of the test, so its session adds no Destroy line to
    // the one counted below.
    auto bytewise = handshakenClient(proxy->port());
    ASSERT_TRUE(bytewise);
    ASSERT_TRUE(bytewise->sendByteByByte(userPasswordGreeting()));
    EXPECT_EQ(bytewise->readExact(2), bytes({0x05, 0x02}));

    auto cutShort = handshakenClient(proxy->port());
    ASSERT_TRUE(cutShort);
    // The method count promises one method that never arrives, so the proxy is left waiting for a
    // third byte.
    ASSERT_TRUE(cutShort->send(bytes({0x05, 0x01})));
    // The first of the two lines came from the byte-by-byte session. The second shows that the new
    // session has started to read before its connection is cut.
    ASSERT_TRUE(proxy->waitForCount("ProxySession::readClientVersion", 2));
    cutShort->close();
    ASSERT_TRUE(proxy->waitForCount("ProxySession Destroy", 1));
    // One line for each session: a greeting in several pieces completes the step once, and a
    // greeting cut short completes it too, with an error.
    EXPECT_EQ(proxy->count("ProxySession::readClientVersion inner"), 2u);
}

TEST_F(Dialogue, LoginTable)
{
    struct
    {
        const char* name;
        Bytes login;
        // An accepted login is answered with 01 00. A refused one gets no status at all: the
        // connection closes right after the 05 02 of the greeting.
        bool accepted;
    } cases[] = {
        {"exact", loginRequest(), true},
        {"wrong password, same length", loginRequest(testUser, "correct horsf"), false},
        {"user name in another case", loginRequest("Alice", testPassword), false},
        {"version byte 05", [] { auto l = loginRequest(); l[0] = 0x05; return l; }(), false},
        // Read by its own lengths: refused as soon as it is complete, whatever
        // the length, and nothing after it is taken for part of it.
        {"password one byte short", loginRequest(testUser, "correct hors"), false},
        {"password one byte long", loginRequest(testUser, "correct horse!"), false},
        {"user name one byte short", loginRequest("alic", testPassword), false},
        {"empty password", loginRequest(testUser, ""), false},
        {"both at the longest", loginRequest(std::string(255, 'u'), std::string(255, 'p')), false},
    };
    // One proxy serves all rows, so each row has to see its session destroyed before the next one
    // counts lines.
    startProxy();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto client = handshakenClient(proxy->port());
        ASSERT_TRUE(client);
        const std::size_t linesBefore = proxy->lines().size();
        ASSERT_TRUE(client->send(concat({userPasswordGreeting(), c.login})));
        EXPECT_EQ(client->readExact(2), bytes({0x05, 0x02}));
        if (c.accepted)
        {
            EXPECT_EQ(client->readExact(2), bytes({0x01, 0x00}));
            // Only the first row is accepted, so a count of 1 can only be met by its own session.
            // A second accepted row would find the count already reached.
            EXPECT_TRUE(proxy->waitForCount("ProxySession::readConnectRequest", 1));
        }
        else
        {
            EXPECT_TRUE(client->closedWithoutReply());
            ASSERT_TRUE(proxy->waitUntilAllDestroyed());
            // A refused login writes nothing of its own.
            const Lines last = proxy->lastLines(linesBefore, 4);
            ASSERT_EQ(last.size(), 4u);
            EXPECT_EQ(last,
                      (Lines{"ProxySession::readClientVersion inner", "ProxySession::sendServerVersion",
                             "ProxySession::sendServerVersion inner", "ProxySession Destroy"}));
        }
        // The accepted session is still waiting for a connect request and ends only when its
        // client goes away, so the client must be released before the wait.
        client.reset();
        ASSERT_TRUE(proxy->waitUntilAllDestroyed());
    }
}

TEST_F(Dialogue, LoginSplitAcrossRecordsIsGathered)
{
    startProxy();
    auto client = handshakenClient(proxy->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(userPasswordGreeting()));
    // The login follows without waiting for the method reply, so its first bytes may reach the
    // proxy while it is still busy with the greeting.
    ASSERT_TRUE(client->sendByteByByte(loginRequest()));
    EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
}

TEST_F(Dialogue, NoAuthSkipsTheLogin)
{
    startProxy(testSettings(true));
    LoopbackServer echo(LoopbackServer::echo());
    auto client = handshakenClient(proxy->port());
    ASSERT_TRUE(client);
    auto request = connectIpv4({127, 0, 0, 1}, echo.port());
    // All three parts travel in one send. The proxy has to keep what it read beyond the greeting
    // for the request, and what lies behind the request for the destination.
    ASSERT_TRUE(client->send(concat({noAuthGreeting(), request, bytes("ping")})));
    // The request is 10 bytes and its reply is as long, so 2 + 10 + 4 = 16 bytes are read. A login
    // status in between would shift everything and fail the comparison.
    EXPECT_EQ(client->readExact(2 + request.size() + 4), concat({bytes({0x05, 0x00}), replyTo(request), bytes("ping")}));
}

TEST_F(Dialogue, ConnectByNameAndByAddress)
{
    startProxy();
    LoopbackServer echo(LoopbackServer::echo());
    const std::uint16_t port = echo.port();
    // All rows lead to the one echo server on loopback, so the long name has to resolve to a
    // loopback address where the test runs. Its length is 3 * 63 + 56 letters, 3 dots and the 5
    // bytes of ".test": 253.
    const Bytes requests[] = {
        connectDomain("localhost", port),
        connectIpv4({127, 0, 0, 1}, port),
        // LEN 253: the longest name DNS carries (labels of at most 63 bytes).
        connectDomain(std::string(63, 'a') + '.' + std::string(63, 'b') + '.' + std::string(63, 'c') + '.' +
                          std::string(56, 'd') + ".test",
                      port),
        connectDomain("", port), // no host name: the local host's loopback
    };
    for (const auto& request : requests)
    {
        // The rows have no names, so a failure is identified by the size of its request.
        SCOPED_TRACE(testing::PrintToString(request.size()));
        auto client = connectThrough(proxy->port(), request);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(bytes("hello")));
        EXPECT_EQ(client->readExact(5), bytes("hello"));
    }
    // Each request passes this step once, whatever its address type.
    EXPECT_EQ(proxy->count("ProxySession::readConnectRequest iner"), std::size(requests));
}

TEST_F(Dialogue, RequestRefusalTable)
{
    struct
    {
        const char* name;
        // Each row departs from a valid CONNECT request in one field of the first four bytes:
        // version, command, reserved byte or address type. In the IPv6 row, Bytes(16, 0) is
        // sixteen zero bytes, while Bytes{0} is a single one.
        Bytes request;
    } cases[] = {
        {"BIND", bytes({0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80})},
        {"UDP ASSOCIATE", bytes({0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80})},
        {"VER 04", bytes({0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80})},
        {"RSV 01", bytes({0x05, 0x01, 0x01, 0x01, 127, 0, 0, 1, 0, 80})},
        {"ATYP 04 (IPv6)", concat({bytes({0x05, 0x01, 0x00, 0x04}), Bytes(16, 0), bytes({0, 1}), Bytes{0}})},
        {"ATYP 02", bytes({0x05, 0x01, 0x00, 0x02, 127, 0, 0, 1, 0, 80})},
    };
    startProxy();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // No error line stands between the request step and Destroy: a refused request leaves no
        // cause in the trace, unlike a destination that cannot be reached.
        EXPECT_EQ(linesOfRefusedRequest(*proxy, c.request, 3),
                  (Lines{"ProxySession::readConnectRequest", "ProxySession::readConnectRequest iner",
                         "ProxySession Destroy"}));
    }
}

// With --accept-ipv6-requests an IPv6 address is connected to as it came,
// with no lookup, and the reply repeats its 16 bytes; the session's trace
// lines are those of an IPv4 request. Without the setting it is refused
// after its head, the rest unread, as it always was.
TEST_F(Dialogue, Ipv6AddressIsServedOnlyWithTheSetting)
{
    {
        // Containers may run with IPv6 switched off.
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        // The port stays 0 from the initialisation, so the system picks a free one and the probe
        // cannot collide with another listener.
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        // Binding is tried as well because a socket may be created even where ::1 is not
        // configured.
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        // The skip leaves the test here, so the descriptor has to be closed already. No proxy has
        // been started, which TearDown allows for.
        if (!bound)
            GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::optional<LoopbackServer> echo6;
    echo6.emplace(LoopbackServer::echo(), "::1");
    LoopbackServer echo4(LoopbackServer::echo());
    const auto request = [](std::array<std::uint8_t, 16> address, std::uint16_t port) {
        return socks5client::connectIpv6(address, port);
    };
    const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

    ProxySettings settings = testSettings();
    settings.acceptIpv6Requests = true;
    // startProxy takes its own copy, so the local settings can be changed later for the second
    // proxy.
    startProxy(settings);
    /// The trace lines of one relayed session, from its request on.
    auto relayed = [&](const Bytes& toDestination) {
        const std::size_t before = proxy->lines().size();
        {
            // connectThrough checks the reply: the request with REP 00.
            auto client = connectThrough(proxy->port(), toDestination, bytes("sent with the request"));
            // The lambda returns lines, which rules out ASSERT_TRUE here. The empty list returned
            // on failure does not match the IPv4 trace.
            EXPECT_TRUE(client);
            if (!client)
                return Lines{};
            EXPECT_EQ(client->readExact(21), bytes("sent with the request"));
            EXPECT_TRUE(client->send(bytes("and after the reply")));
            EXPECT_EQ(client->readExact(19), bytes("and after the reply"));
        }
        // The client has been destroyed at the end of the block, so the session winds up and its
        // closing lines are part of what is compared.
        EXPECT_TRUE(proxy->waitUntilAllDestroyed());
        Lines lines = proxy->linesFrom(before);
        // Drops the greeting and login lines. If the request line is missing, the whole list is
        // erased and the result is empty.
        lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "ProxySession::readConnectRequest"));
        return lines;
    };
    const Lines byIpv4 = relayed(connectIpv4({127, 0, 0, 1}, echo4.port()));
    // Two empty traces would compare equal, so the IPv4 trace must hold something before it can
    // serve as the yardstick.
    ASSERT_FALSE(byIpv4.empty());
    EXPECT_EQ(relayed(request(loopback, echo6->port())), byIpv4);
    EXPECT_EQ(relayed(request(mapped, echo4.port())), byIpv4);
    // Sent byte by byte: every piece of the address is gathered.
    {
        auto client = handshakenClient(proxy->port());
        ASSERT_TRUE(client);
        const Bytes toEcho = request(loopback, echo6->port());
        ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest()})));
        ASSERT_TRUE(client->sendByteByByte(toEcho));
        // The IPv6 request has 4 + 16 + 2 = 22 bytes and the reply is as long, which makes 26
        // bytes with the two earlier answers.
        EXPECT_EQ(client->readExact(4 + toEcho.size()), concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(toEcho)}));
        ASSERT_TRUE(client->send(bytes("ping")));
        EXPECT_EQ(client->readExact(4), bytes("ping"));
    }
    EXPECT_TRUE(proxy->waitUntilAllDestroyed());
    proxy.reset();

    // Without the setting: refused after the 5-byte head, with --error-replies
    // by "address type not supported", and nothing is connected to.
    settings.acceptIpv6Requests = false;
    settings.errorReplies = true;
    startProxy(settings);
    // The sessions above have already connected to this server, so the check is that the number
    // does not grow, not that it is zero.
    const std::size_t acceptedBefore = echo6->accepted();
    auto client = handshakenClient(proxy->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(), request(loopback, echo6->port())})));
    // Four bytes for greeting and login, then a ten-byte reply: version 05, code 08, reserved 00,
    // address type 01 with a zero IPv4 address and zero port. The refusal names an IPv4 address
    // although the request carried an IPv6 one.
    EXPECT_EQ(client->readExact(14), bytes({0x05, 0x02, 0x01, 0x00, 0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(client->closedWithoutReply());
    client.reset();
    EXPECT_TRUE(proxy->waitUntilAllDestroyed());
    // Compared only after the session is destroyed, when it can no longer open a connection.
    EXPECT_EQ(echo6->accepted(), acceptedBefore);
}

TEST_F(Dialogue, RequestGatheredAcrossRecordsAndCutShort)
{
    startProxy();
    LoopbackServer echo(LoopbackServer::echo());
    auto request = connectDomain("localhost", echo.port());
    {
        auto client = handshakenClient(proxy->port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest()})));
        ASSERT_TRUE(client->sendByteByByte(request));
        EXPECT_EQ(client->readExact(4 + request.size()), concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(request)}));
    }
    // The first session must be gone before the second block starts: its Destroy line is the first
    // of the two counted there, and its lines must fall before linesBefore.
    ASSERT_TRUE(proxy->waitUntilAllDestroyed());
    {
        // Closing after the 5-byte head: one error line after the two trace lines.
        auto client = handshakenClient(proxy->port());
        ASSERT_TRUE(client);
        const std::size_t linesBefore = proxy->lines().size();
        // Five bytes are version, command, reserved, address type and the length of the name. The
        // proxy then knows that 9 bytes of "localhost" and 2 of port are still to come.
        ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(), Bytes(request.begin(), request.begin() + 5)})));
        EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
        // Closes without a TLS closure alert, which is what puts "stream truncated" in the trace.
        client->close();
        ASSERT_TRUE(proxy->waitForCount("ProxySession Destroy", 2));
        const Lines last = proxy->lastLines(linesBefore, 4);
        ASSERT_EQ(last.size(), 4u);
        EXPECT_EQ(last,
                  (Lines{"ProxySession::readConnectRequest", "ProxySession::readConnectRequest iner",
                         "stream truncated", "ProxySession Destroy"}));
    }
}

TEST_F(Dialogue, DataBehindTheRequestReachesTheDestination)
{
    startProxy();
    // Declared before the server that fills it, so it is destroyed after that server.
    LoopbackServer::Collected received;
    LoopbackServer collector(LoopbackServer::collectInto(received));
    {
        auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, collector.port()),
                                     bytes("sent before the reply"));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(bytes(", and after")));
        // The collector receives in the background, so its data is polled for up to 200 * 10 ms,
        // until all 21 + 11 = 32 bytes are there. The client has to stay open meanwhile: without
        // half-close, its end would cancel the other direction of the relay.
        for (int i = 0; i < 200 && received.snapshot().size() < 32; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(received.snapshot(), bytes("sent before the reply, and after"));
}

TEST_F(Dialogue, FailedDestinationsCloseWithoutReply)
{
    startProxy();
    // The last two rows use this port too. If the proxy cut the 15-byte name at its NUL and looked
    // up "localhost", the trace would say "Connection refused" instead of "Host not found". The
    // explicit length 15 keeps the bytes behind the NUL in the string.
    RefusingPort refusing;
    struct
    {
        const char* name;
        Bytes request;
        std::string line;
    } cases[] = {
        {"refused by address", connectIpv4({127, 0, 0, 1}, refusing.port()), "Connection refused"},
        {"refused by name", connectDomain("localhost", refusing.port()), "Connection refused"},
        {"name that does not exist", connectDomain("nowhere.invalid", 80), "Host not found (authoritative)"},
        {"name server fails", connectDomain("servfail.test", 80),
         "Host not found (non-authoritative), try again later"},
        // LEN 255: longer than any name DNS can carry, so no such host.
        {"255-byte name", connectDomain(std::string(250, 'a') + ".test", refusing.port()),
         "Host not found (authoritative)"},
        {"NUL inside the name", connectDomain(std::string("localhost\0.evil", 15), refusing.port()),
         "Host not found (authoritative)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cause stands between the request step and Destroy. The client learns nothing of it,
        // since it only sees the connection close.
        EXPECT_EQ(linesOfRefusedRequest(*proxy, c.request, 3),
                  (Lines{"ProxySession::readConnectRequest iner", c.line, "ProxySession Destroy"}));
    }
}

TEST_F(Dialogue, NameWhoseFirstAddressRefusesConnectsToTheNext)
{
    startProxy();
    LoopbackServer echo(LoopbackServer::echo());
    // The name needs a first address that refuses on the echo server's port and a later one where
    // the server listens. The port is the same for every address tried.
    auto client = connectThrough(proxy->port(), connectDomain("first-refuses.test", echo.port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(bytes("second address")));
    EXPECT_EQ(client->readExact(14), bytes("second address"));
}

TEST_F(Dialogue, RelaysTenMegabytesEachWayAtOnce)
{
    startProxy();
    LoopbackServer echo(LoopbackServer::echo());
    auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, echo.port()));
    ASSERT_TRUE(client);
    // 10 * 1,048,576 = 10,485,760 bytes, far more than one read or write carries. The echo sends
    // while it receives, so both directions are busy together.
    const Bytes data = randomBytes(10u << 20);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would try to print the contents of
    // both buffers on a mismatch.
    EXPECT_TRUE(client->exchange(data, data.size()) == data);
}

TEST_F(Dialogue, BurstFromTheDestinationArrivesWholeAndInOrder)
{
    startProxy();
    const Bytes burst = randomBytes(100000, 7);
    // The destination speaks first and then keeps the connection open, so the burst is not
    // followed by an end of stream that could end the relay early.
    LoopbackServer source(LoopbackServer::sendThenWait(burst));
    auto client = connectThrough(proxy->port(), connectDomain("localhost", source.port()));
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->readExact(burst.size()) == burst);
}

TEST_F(Dialogue, RelayEndsWithTheCauseThenTheCancellation)
{
    struct
    {
        const char* name;
        LoopbackServer::Handler destination;
        // Null when the destination is the one to end; the test then only checks that the client's
        // connection is closed.
        void (*clientEnds)(TlsClient&);
        std::string cause;
    } cases[] = {
        {"destination closes at once", LoopbackServer::closeAtOnce(), nullptr, "End of file"},
        {"destination half-closes",
         [](Connection& c) {
             ::shutdown(c.descriptor(), SHUT_WR);
             // Holds the connection open until the proxy closes it, so the half-close alone must
             // end the session.
             c.readToEnd();
         },
         nullptr, "End of file"},
        {"client sends close_notify", LoopbackServer::echo(), [](TlsClient& c) { c.closeNotifyAndClose(); },
         "End of file"},
        {"client closes TCP only", LoopbackServer::echo(), [](TlsClient& c) { c.close(); }, "stream truncated"},
        {"client resets", LoopbackServer::echo(), [](TlsClient& c) { c.reset(); }, "Connection reset by peer"},
    };
    startProxy();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackServer destination(c.destination);
        const std::size_t linesBefore = proxy->lines().size();
        auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, destination.port()));
        ASSERT_TRUE(client);
        if (c.clientEnds)
            c.clientEnds(*client);
        else
            EXPECT_TRUE(client->closedWithoutReply()); // no TLS closure alert either
        ASSERT_TRUE(proxy->waitUntilAllDestroyed());
        // The side that ended first gives the cause. The operation still pending in the other
        // direction is then cancelled and writes its own line, and after both the session is
        // destroyed.
        const Lines last = proxy->lastLines(linesBefore, 3);
        ASSERT_EQ(last.size(), 3u);
        EXPECT_EQ(last,
                  (Lines{c.cause, "Operation canceled", "ProxySession Destroy"}));
    }
}

namespace
{
/// A destination that answers only once the client has ended its stream, as
/// an HTTP/1.0 server may, or a command fed through ncat.
LoopbackServer::Handler answerAfterTheEnd(Bytes answer)
{
    // The handler keeps its own copy of the answer, since it runs after this function has
    // returned.
    return [answer](Connection& c) {
        // Returns only once the end of the client's stream has come through the proxy. If that end
        // were not passed on, no answer would be written.
        Bytes request = c.readToEnd();
        Bytes reply = concat({bytes("got "), bytes(std::to_string(request.size())), bytes(": "), answer});
        c.write(reply);
    };
}
} // namespace

TEST_F(Dialogue, HalfCloseCarriesEachEndOfStreamToTheOtherSide)
{
    ProxySettings settings = testSettings();
    settings.halfClose = true;
    startProxy(settings);
    const Bytes answer = randomBytes(300000, 21);
    LoopbackServer lateAnswer(answerAfterTheEnd(answer));
    const struct
    {
        const char* name;
        bool closureAlert; ///< the client ends with a TLS closure alert, else with a TCP shutdown
        const char* clientEndLine;
    } cases[] = {{"closure alert", true, "End of file"}, {"TCP shutdown", false, "stream truncated"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t linesBefore = proxy->lines().size();
        auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, lateAnswer.port()));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(bytes("request")));
        // Both ways end only the sending direction; the client must still be able to read the
        // answer.
        c.closureAlert ? client->sendCloseNotify() : client->shutdownWrite();
        Bytes received;
        // The destination's end comes back as the proxy's closure alert.
        EXPECT_EQ(client->readToEnd(received), TlsClient::End::closeNotify);
        // "request" has 7 bytes, so the prefix is "got 7: " and 7 + 300000 = 300007 bytes are
        // expected.
        EXPECT_TRUE(received == concat({bytes("got 7: "), answer}));
        client.reset();
        ASSERT_TRUE(proxy->waitUntilAllDestroyed());
        // Each side's end is one line; nothing was cut off.
        EXPECT_EQ(proxy->lastLines(linesBefore, 3), (Lines{c.clientEndLine, "End of file", "ProxySession Destroy"}));
    }
}

TEST_F(Dialogue, HalfCloseKeepsTheClientSendingAfterTheDestinationEnded)
{
    ProxySettings settings = testSettings();
    settings.halfClose = true;
    startProxy(settings);
    LoopbackServer::Collected collected;
    LoopbackServer speaksFirst([&collected](Connection& c) {
        c.write(bytes("hello, then nothing more"));
        ::shutdown(c.descriptor(), SHUT_WR);
        // Reads into a local first and takes the mutex only to store the result, so the test
        // thread can take snapshots while the read is still going on.
        Bytes rest = c.readToEnd();
        std::lock_guard lock(collected.mutex);
        collected.data = rest;
    });
    auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, speaksFirst.port()));
    ASSERT_TRUE(client);
    Bytes received;
    // The destination's end arrives as a closure alert although the client has not ended its own
    // stream yet.
    EXPECT_EQ(client->readToEnd(received), TlsClient::End::closeNotify);
    EXPECT_EQ(received, bytes("hello, then nothing more"));
    const Bytes late = randomBytes(200000, 22);
    ASSERT_TRUE(client->send(late));
    // Ends the remaining direction. Without it the destination's readToEnd would not return and
    // the session would not be destroyed.
    client->sendCloseNotify();
    ASSERT_TRUE(proxy->waitUntilAllDestroyed());
    // The destination stores what it got once its read has ended.
    for (int i = 0; i < 500 && collected.snapshot().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Prints the size alone on a mismatch, not the 200000 bytes.
    EXPECT_TRUE(collected.snapshot() == late) << "got " << collected.snapshot().size() << " bytes";
}

TEST_F(Dialogue, WithoutHalfCloseTheFirstEndOfStreamEndsBoth)
{
    startProxy();
    LoopbackServer lateAnswer(answerAfterTheEnd(bytes("too late")));
    auto client = connectThrough(proxy->port(), connectIpv4({127, 0, 0, 1}, lateAnswer.port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(bytes("request")));
    client->sendCloseNotify();
    Bytes received;
    // The result is closed and not closeNotify: without half-close the connection is simply
    // dropped, with no closure alert from the proxy.
    EXPECT_EQ(client->readToEnd(received), TlsClient::End::closed);
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(proxy->waitUntilAllDestroyed());
    // This proxy has served a single session, so the lines can be taken from 0 on.
    EXPECT_EQ(proxy->lastLines(0, 3), (Lines{"End of file", "Operation canceled", "ProxySession Destroy"}));
}
