// The server-side TLS stream on its own: one accepted loopback connection,
// the event loop driven by the test, a blocking OpenSSL client on the other
// end.
#include "server/TlsContext.hpp"
#include "session/TlsStream.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

namespace
{
class TlsStreamTest : public ::testing::Test
{
protected:
    TlsStreamTest()
        : context(makeServerContext(TlsFiles{testCertDir() + "/server.crt",
                                             testCertDir() + "/server.key",
                                             testCertDir() + "/dh2048.pem"})),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          stream(io, context)
    {
    }

    /// Accepts one client and completes the handshake with it.
    void connect()
    {
        const std::uint16_t port = acceptor.local_endpoint().port();
        client.emplace(port);
        ASSERT_TRUE(client->connected());
        acceptor.accept(stream.lowest_layer());
        bool clientDone = false;
        std::thread handshaker([&] { clientDone = client->handshake(); });
        std::optional<error_code> result;
        stream.async_handshake([&](const error_code& ec) { result = ec; });
        runUntil([&] { return result.has_value(); });
        handshaker.join();
        ASSERT_TRUE(clientDone);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result) << result->message();
    }

    /// Runs the event loop until the condition holds (10 s at most).
    template <typename Condition>
    void runUntil(Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < deadline)
        {
            io.run_for(std::chrono::milliseconds(10));
            io.restart();
        }
    }

    /// Reads some bytes from the stream; the error when it fails.
    std::pair<error_code, Bytes> readSome()
    {
        Bytes data(64);
        std::optional<std::pair<error_code, std::size_t>> result;
        stream.async_read_some(asio::buffer(data), [&](const error_code& ec, std::size_t n) {
            result.emplace(ec, n);
        });
        runUntil([&] { return result.has_value(); });
        if (!result)
            return {asio::error::timed_out, {}};
        data.resize(result->second);
        return {result->first, data};
    }

    error_code writeAll(const Bytes& data)
    {
        std::optional<error_code> result;
        asio::async_write(stream, asio::buffer(data),
                          [&](const error_code& ec, std::size_t) { result = ec; });
        runUntil([&] { return result.has_value(); });
        return result.value_or(asio::error::timed_out);
    }

    asio::io_context io;
    ssl::context context;
    tcp::acceptor acceptor;
    TlsStream stream;
    std::optional<TlsClient> client;
};
} // namespace

TEST_F(TlsStreamTest, CarriesDataBothWaysAcrossAKeyUpdate)
{
    connect();
    ASSERT_TRUE(client->send(bytes("before")));
    EXPECT_EQ(readSome(), std::make_pair(error_code(), bytes("before")));

    // The client asks for new keys both ways: the stream must answer with its
    // own key update from inside a read, then write under the new keys.
    ASSERT_TRUE(client->requestKeyUpdate());
    ASSERT_TRUE(client->send(bytes("after")));
    EXPECT_EQ(readSome(), std::make_pair(error_code(), bytes("after")));
    const Bytes big = randomBytes(200000, 3);
    std::optional<Bytes> received;
    std::thread reader([&] { received = client->readExact(big.size()); });
    EXPECT_FALSE(writeAll(big));
    reader.join();
    EXPECT_TRUE(received == big);
}

TEST_F(TlsStreamTest, ClosingTheSocketAbortsAWaitingReadAndLaterCallsTouchNoDescriptor)
{
    connect();
    Bytes data(16);
    std::optional<error_code> readResult;
    stream.async_read_some(asio::buffer(data),
                           [&](const error_code& ec, std::size_t) { readResult = ec; });
    io.restart();
    io.poll(); // the read is now waiting for the socket
    EXPECT_FALSE(readResult.has_value());

    stream.lowest_layer().close();
    runUntil([&] { return readResult.has_value(); });
    EXPECT_EQ(readResult, error_code(asio::error::operation_aborted));

    // A descriptor freed by the close may be handed to the next connection at
    // once; an operation started afterwards must fail instead of using it.
    const Bytes payload = bytes("must go nowhere");
    std::optional<error_code> writeResult;
    stream.async_write_some(asio::buffer(payload),
                            [&](const error_code& ec, std::size_t) { writeResult = ec; });
    EXPECT_FALSE(writeResult.has_value()) << "completion ran inside the initiating call";
    runUntil([&] { return writeResult.has_value(); });
    EXPECT_EQ(writeResult, error_code(asio::error::bad_descriptor));
}

TEST_F(TlsStreamTest, WritingToAClientThatIsGoneReportsBrokenPipeWithoutASignal)
{
    connect();
    client->reset();
    const int fd = stream.lowest_layer().native_handle();
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    // Take the pending reset error off the socket, as an earlier call would
    // have: from now on every send fails with EPIPE, which raises SIGPIPE
    // (ending this whole process) unless the stream suppresses it.
    int pending = 0;
    socklen_t length = sizeof pending;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length), 0);
    ASSERT_EQ(pending, ECONNRESET);
    EXPECT_EQ(writeAll(bytes("anyone there?")), error_code(asio::error::broken_pipe));
}

TEST_F(TlsStreamTest, CorruptRecordIsReportedWithTheTlsReason)
{
    connect();
    Bytes record = {0x17, 0x03, 0x03, 0x00, 0x20};
    const Bytes junk = randomBytes(32, 5);
    record.insert(record.end(), junk.begin(), junk.end());
    ASSERT_TRUE(client->sendPlain(record));
    const error_code ec = readSome().first;
    EXPECT_EQ(&ec.category(), &asio::error::get_ssl_category());
    EXPECT_EQ(ec.message(), "decryption failed or bad record mac");

    // The connection is dead now: a write may not pass for one that went
    // through (a success with no bytes would end async_write early).
    const error_code late = writeAll(bytes("late reply"));
    EXPECT_TRUE(late) << "a write on a failed connection reported success";
}
