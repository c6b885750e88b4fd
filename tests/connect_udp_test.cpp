// UDP ASSOCIATE through tlsocks-connect, both programs in-process: a local
// program's datagrams go to tlsocks-connect's UDP port, inside its TLS
// connection to the server (with --udp), on to a loopback echo server, and
// the answers come back the same way.
#include "net/PublicKeyPin.hpp"
#include "support/ConnectRunner.hpp"
#include "support/HttpClient.hpp"
#include "support/PlainClient.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Socks5Messages.hpp"
#include "support/UdpPeer.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using socks5client::datagramHeaderIpv4;
using socks5client::udpAssociateIpv4;

constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
constexpr auto quiet = std::chrono::milliseconds(300);
constexpr auto answer = std::chrono::seconds(5);


ProxySettings udpServer()
{
    ProxySettings settings = testSettings();
    settings.udp = true;
    return settings;
}

/// A local program's association: its TCP connection to tlsocks-connect and
/// the UDP port tlsocks-connect named in its reply.
struct Association
{
    std::unique_ptr<PlainClient> control;
    std::uint16_t relayPort = 0;
};

/// UDP ASSOCIATE naming `clientPort` (0: not known yet); the reply must be a
/// success naming 127.0.0.1, where the local program reached tlsocks-connect,
/// and a port.
Association associate(std::uint16_t connectPort, std::uint16_t clientPort)
{
    Association association;
    association.control = std::make_unique<PlainClient>(connectPort);
    const Bytes reply = association.control->connect(udpAssociateIpv4({0, 0, 0, 0}, clientPort));
    EXPECT_EQ(reply.size(), 10u);
    if (reply.size() != 10)
        return association;
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1}));
    association.relayPort = static_cast<std::uint16_t>(reply[8] * 256 + reply[9]);
    EXPECT_NE(association.relayPort, 0);
    return association;
}

/// The next datagram `peer` receives, or nothing within the time allowed.
std::optional<Bytes> next(UdpPeer& peer, std::chrono::milliseconds wait = answer)
{
    return peer.receive(wait);
}
} // namespace

// Datagrams of each size, a few of each, go to the echo server and come back
// byte for byte, each with the header naming the echo server in front.
TEST(ConnectUdp, CarriesDatagramsByteForByteBothWays)
{
    ProxyRunner proxy(udpServer());
    ConnectRunner connect(testConnectSettings(proxy.port()));
    UdpEcho echo;
    const Association association = associate(connect.port(), 0);
    ASSERT_NE(association.relayPort, 0);
    UdpPeer program;
    const Bytes header = datagramHeaderIpv4(loopback, echo.port());
    std::uint32_t seed = 1;
    for (const std::size_t size : {1, 1400, 8000})
    {
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(testing::Message() << size << " bytes, datagram " << i);
            const Bytes datagram = concat({header, randomBytes(size, seed++)});
            ASSERT_TRUE(program.sendTo(datagram, "127.0.0.1", association.relayPort));
            EXPECT_EQ(next(program), datagram);
        }
    }
    EXPECT_EQ(echo.received(), 9u);
    EXPECT_TRUE(connect.lines().empty());
    EXPECT_EQ(connect.stats().relayed.load(), 1u);
}

// Only the local program's own port is served: the one its first datagram
// came from. The port a request names is not relied on (v2ray names the
// destination's there). A datagram from another port never reaches the echo
// server, and the answers keep going to the program's port.
TEST(ConnectUdp, TakesDatagramsOnlyFromTheClientsPort)
{
    ProxyRunner proxy(udpServer());
    ConnectRunner connect(testConnectSettings(proxy.port()));
    UdpEcho echo;
    for (const bool named : {false, true})
    {
        SCOPED_TRACE(named ? "the destination's port named in the request" : "no port named");
        UdpPeer program;
        UdpPeer other;
        const Association association = associate(connect.port(), named ? echo.port() : 0);
        ASSERT_NE(association.relayPort, 0);
        const Bytes header = datagramHeaderIpv4(loopback, echo.port());
        const Bytes first = concat({header, bytes("first")});
        const Bytes stray = concat({header, bytes("stray")});
        const Bytes last = concat({header, bytes("last")});
        const std::size_t before = echo.received();
        ASSERT_TRUE(program.sendTo(first, "127.0.0.1", association.relayPort));
        ASSERT_EQ(next(program), first);
        ASSERT_TRUE(other.sendTo(stray, "127.0.0.1", association.relayPort));
        ASSERT_TRUE(program.sendTo(last, "127.0.0.1", association.relayPort));
        // The stray datagram's answer would come before the last one's.
        EXPECT_EQ(next(program), last);
        EXPECT_FALSE(next(other, quiet).has_value());
        EXPECT_EQ(echo.received() - before, 2u);
    }
}

// A fragment (FRAG other than 0) and a datagram whose header does not
// decode are dropped by tlsocks-connect (the server, which would drop them
// as well, never sees them); the association goes on.
TEST(ConnectUdp, DropsFragmentsAndBadHeaders)
{
    ProxySettings settings = udpServer();
    settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    ProxyRunner proxy(settings);
    ConnectRunner connect(testConnectSettings(proxy.port()));
    UdpEcho echo;
    const Association association = associate(connect.port(), 0);
    ASSERT_NE(association.relayPort, 0);
    UdpPeer program;
    const Bytes whole = concat({datagramHeaderIpv4(loopback, echo.port()), bytes("whole")});
    ASSERT_TRUE(program.sendTo(whole, "127.0.0.1", association.relayPort));
    ASSERT_EQ(next(program), whole);
    const struct
    {
        const char* name;
        Bytes datagram;
    } dropped[] = {
        {"fragment 1", concat({datagramHeaderIpv4(loopback, echo.port(), 1), bytes("part")})},
        {"fragment 0x80", concat({datagramHeaderIpv4(loopback, echo.port(), 0x80), bytes("part")})},
        {"RSV not zero", concat({bytes({0x00, 0x01, 0x00, 0x01, 127, 0, 0, 1}), socks5client::portBytes(echo.port()),
                                 bytes("bad")})},
        {"cut short", bytes({0x00, 0x00, 0x00, 0x01, 127, 0})},
    };
    for (const auto& d : dropped)
    {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(program.sendTo(d.datagram, "127.0.0.1", association.relayPort));
        ASSERT_TRUE(program.sendTo(whole, "127.0.0.1", association.relayPort));
        // The dropped datagram's answer would come first.
        EXPECT_EQ(next(program), whole);
    }
    EXPECT_EQ(echo.received(), 1 + std::size(dropped));
    const std::string metrics = http::exchange(proxy.metricsPort(), http::getRequest("/metrics")).body;
    for (const char* reason : {"fragment", "malformed"})
        EXPECT_NE(metrics.find(std::string("tlsocks_udp_datagrams_dropped_total{reason=\"") + reason + "\"} 0\n"),
                  std::string::npos)
            << reason << "\n"
            << metrics;
}

// The association lasts as long as the local connection: once it closes,
// the server's session ends too. And the other way round: the server ending
// the association (here its idle time limit) closes the local connection.
TEST(ConnectUdp, EndsWithEitherConnection)
{
    ProxySettings settings = udpServer();
    settings.udpLimits.idleTimeout = std::chrono::seconds(1);
    ProxyRunner proxy(settings);
    ConnectRunner connect(testConnectSettings(proxy.port()));
    {
        Association association = associate(connect.port(), 0);
        ASSERT_NE(association.relayPort, 0);
        association.control.reset();
        EXPECT_TRUE(proxy.waitUntilAllDestroyed());
    }
    Association association = associate(connect.port(), 0);
    ASSERT_NE(association.relayPort, 0);
    EXPECT_TRUE(association.control->ended());
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
    EXPECT_TRUE(connect.lines().empty());
}

// A server that does not serve UDP refuses the request for datagrams in the
// stream, by closing or (with --error-replies) with "command not supported":
// either way the local program hears command not supported, and one line
// says why.
TEST(ConnectUdp, ServerWithoutUdpMeansAFailureReply)
{
    for (const bool errorReplies : {false, true})
    {
        SCOPED_TRACE(errorReplies ? "with --error-replies" : "without --error-replies");
        ProxySettings settings = testSettings();
        settings.errorReplies = errorReplies;
        ProxyRunner proxy(settings);
        ConnectRunner connect(testConnectSettings(proxy.port()));
        PlainClient client(connect.port());
        const Bytes reply = client.connect(udpAssociateIpv4({0, 0, 0, 0}, 0));
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 2)),
                  bytes({0x05, 0x07}));
        EXPECT_TRUE(client.ended());
        ASSERT_TRUE(connect.waitForLines(1));
        const std::string line = connect.lines()[0];
        EXPECT_EQ(line.rfind("server 127.0.0.1:" + std::to_string(proxy.port()) + ": ", 0), 0u) << line;
        EXPECT_NE(line.find(errorReplies ? "refused UDP ASSOCIATE: command not supported"
                                         : "closed the connection instead of answering UDP ASSOCIATE"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("--udp"), std::string::npos) << line;
        EXPECT_EQ(connect.lines().size(), 1u);
        EXPECT_EQ(connect.stats().relayed.load(), 0u);
        EXPECT_EQ(connect.stats().failed.load(), 1u);
    }
}
