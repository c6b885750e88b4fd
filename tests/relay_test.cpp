// The relay on its own, through the path sessions take: a TLS stream
// accepted on loopback with a blocking OpenSSL client on its other end, a
// plain TCP connection to a destination the test holds, the event loop
// driven by the test.
#include "net/TcpStream.hpp"
#include "net/TlsStream.hpp"
#include "server/TlsContext.hpp"
#include "session/Relay.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace
{
/// Records what the relay reports, and ends both connections on a failure
/// as a session does.
struct RecordingOwner : RelayOwner
{
    RecordingOwner(TlsStream& client, TcpStream& destination) : client(client), destination(destination) {}

    void relayFailed(Outcome cause, const error_code& ec) override
    {
        failures.emplace_back(cause, ec);
        destination.close();
        client.close();
    }
    void relayStreamEnded(Outcome cause) override { streamsEnded.push_back(cause); }

    TlsStream& client;
    TcpStream& destination;
    std::vector<std::pair<Outcome, error_code>> failures;
    std::vector<Outcome> streamsEnded;
};

using TestRelay = Relay<TlsStream, TcpStream>;

/// Each test runs with a chunk that does not divide a record, the default
/// chunk, one full record, and chunks of several records (the largest the
/// command line takes among them).
class RelayTest : public ::testing::TestWithParam<std::size_t>
{
protected:
    RelayTest()
        : context(makeServerContext(TlsFiles{testCertDir() + "/server.crt", testCertDir() + "/server.key",
                                             testCertDir() + "/dh2048.pem"})),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          stream(io, context),
          toDestination(io),
          destinationEnd(io),
          destination(toDestination),
          owner(stream, destination)
    {
    }

    /// The client's TLS connection and the destination's TCP one.
    void connect()
    {
        client.emplace(acceptor.local_endpoint().port());
        ASSERT_TRUE(client->connected());
        acceptor.accept(stream.lowest_layer());
        bool clientDone = false;
        std::thread handshaker([&] { clientDone = client->handshake(); });
        std::optional<error_code> result;
        stream.async_handshake([&](const error_code& ec) { result = ec; });
        runUntil([&] { return result.has_value(); });
        handshaker.join();
        ASSERT_TRUE(clientDone);
        ASSERT_EQ(result, error_code());

        toDestination.connect(acceptor.local_endpoint());
        acceptor.accept(destinationEnd);
        toDestination.non_blocking(true);
        // The destination's end is driven by a thread of the test, blocking.
        destinationEnd.set_option(asio::socket_base::receive_buffer_size(1 << 16));
    }

    /// Runs the event loop until the condition holds (limit: 60 s).
    template <typename Condition>
    void runUntil(Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
        {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    }

    asio::io_context io;
    ssl::context context;
    tcp::acceptor acceptor;
    TlsStream stream;
    tcp::socket toDestination;
    tcp::socket destinationEnd;
    TcpStream destination;
    RecordingOwner owner;
    std::optional<TlsClient> client;
    /// What the relay holds while it has an operation pending.
    std::shared_ptr<int> hold = std::make_shared<int>(0);
};
} // namespace

TEST_P(RelayTest, CarriesBothWaysUnderKeyUpdatesFromASlowReaderAndEndsOnTheFirstClose)
{
    connect();
    // A small send buffer toward the client: nearly every record is cut
    // short by a full socket, so writes go on from their completions, and
    // the client's key-update requests arrive while one is half-sent.
    stream.lowest_layer().set_option(asio::socket_base::send_buffer_size(4096));
    TestRelay relay(stream, destination, owner, {false, true, GetParam()});
    relay.start(hold);

    const Bytes payload = randomBytes(1 << 20, 11);
    constexpr std::size_t updateEvery = 16 * 1024;
    const std::size_t updates = payload.size() / updateEvery;
    std::optional<Bytes> upstream;
    std::thread destinationSide([&] {
        error_code ec;
        asio::write(destinationEnd, asio::buffer(payload), ec);
        Bytes got(updates);
        asio::read(destinationEnd, asio::buffer(got), ec);
        if (!ec)
            upstream = got;
    });
    Bytes received;
    std::atomic<bool> clientDone{false};
    std::thread clientSide([&] {
        while (received.size() < payload.size())
        {
            auto part = client->readExact(std::min<std::size_t>(4096, payload.size() - received.size()));
            if (!part)
                break;
            received.insert(received.end(), part->begin(), part->end());
            // The request goes out with the next record the client sends.
            if (received.size() % updateEvery == 0 && (!client->requestKeyUpdate() || !client->send(bytes("k"))))
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        clientDone = true;
    });
    // What the stream holds for the slow reader: one chunk's records, and
    // the answers to key updates.
    std::size_t mostQueued = 0;
    runUntil([&] {
        mostQueued = std::max(mostQueued, stream.queuedOutput());
        // The last chunk's write completes (and counts) once the stream has
        // sent it all, which may be after the client has read it.
        return !owner.failures.empty() || (clientDone && relay.up() == updates && relay.down() == payload.size());
    });
    clientSide.join();
    destinationSide.join();
    const std::size_t records = (GetParam() + TlsStream::recordSize - 1) / TlsStream::recordSize;
    EXPECT_LE(mostQueued, GetParam() + records * 32 + TlsStream::readBacklogLimit + 64);

    EXPECT_TRUE(owner.failures.empty()) << owner.failures.front().second.message();
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size();
    EXPECT_TRUE(upstream == Bytes(updates, 'k'));
    EXPECT_EQ(relay.down(), payload.size());
    EXPECT_EQ(relay.up(), updates);
    // Quiet both ways now: the relay gives its buffers back.
    runUntil([&] { return relay.buffersHeld() == 0; });
    EXPECT_EQ(relay.buffersHeld(), 0);

    // Without half-close the destination's end ends the relay: the owner
    // hears of it once from that side, then of the client's read that the
    // close cancelled, and the relay lets go of its owner.
    destinationEnd.close();
    runUntil([&] { return hold.use_count() == 1; });
    ASSERT_EQ(owner.failures.size(), 2u);
    EXPECT_EQ(owner.failures[0], std::make_pair(Outcome::closedByDestination, error_code(asio::error::eof)));
    EXPECT_EQ(owner.failures[1].first, Outcome::closedByClient);
    EXPECT_EQ(owner.failures[1].second, asio::error::operation_aborted);
    EXPECT_EQ(hold.use_count(), 1);
}

TEST_P(RelayTest, WithHalfCloseEachWayEndsOnItsOwn)
{
    connect();
    TestRelay relay(stream, destination, owner, {true, false, GetParam()});
    relay.start(hold);

    // The destination ends its stream first: the client gets the bytes,
    // then a closure alert, and can still send.
    error_code ec;
    asio::write(destinationEnd, asio::buffer(bytes("down")), ec);
    destinationEnd.shutdown(tcp::socket::shutdown_send, ec);
    Bytes down;
    std::optional<TlsClient::End> clientEnd;
    std::atomic<bool> clientDone{false};
    std::thread clientSide([&] {
        clientEnd = client->readToEnd(down);
        clientDone = true;
    });
    runUntil([&] { return clientDone.load(); });
    clientSide.join();
    EXPECT_EQ(down, bytes("down"));
    EXPECT_EQ(clientEnd, TlsClient::End::closeNotify);
    ASSERT_EQ(owner.streamsEnded, std::vector<Outcome>{Outcome::closedByDestination});
    EXPECT_EQ(relay.buffersHeld(), 0) << "the ended direction kept its buffer";

    // Then the client: its bytes and its end reach the destination, and the
    // relay closes both connections.
    ASSERT_TRUE(client->send(bytes("up")));
    client->sendCloseNotify();
    Bytes up(2);
    std::optional<error_code> upRead, endRead;
    std::atomic<bool> destinationDone{false};
    std::thread destinationSide([&] {
        error_code readError;
        asio::read(destinationEnd, asio::buffer(up), readError);
        upRead = readError;
        std::uint8_t more;
        destinationEnd.read_some(asio::buffer(&more, 1), readError);
        endRead = readError;
        destinationDone = true;
    });
    runUntil([&] { return destinationDone && hold.use_count() == 1; });
    destinationSide.join();
    EXPECT_EQ(upRead, error_code());
    EXPECT_EQ(up, bytes("up"));
    EXPECT_EQ(endRead, error_code(asio::error::eof));
    EXPECT_EQ(owner.streamsEnded, (std::vector<Outcome>{Outcome::closedByDestination, Outcome::closedByClient}));
    EXPECT_TRUE(owner.failures.empty());
    EXPECT_FALSE(stream.is_open());
    EXPECT_FALSE(toDestination.is_open());
    EXPECT_EQ(relay.up(), 2u);
    EXPECT_EQ(relay.down(), 4u);
    EXPECT_EQ(hold.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, RelayTest, ::testing::Values(1000, 8192, 16384, 65536, 262144));
