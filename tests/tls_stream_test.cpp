// The server-side TLS stream on its own: one accepted loopback connection,
// the event loop driven by the test, a blocking OpenSSL client on the other
// end.
#include "common/StartupError.hpp"
#include "server/TlsContext.hpp"
#include "net/TlsStream.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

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

    /// Runs the event loop until the condition holds (10 s at most, unless told).
    template <typename Condition>
    void runUntil(Condition done, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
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

TEST_F(TlsStreamTest, MovesSeveralRecordsPerCallAndReportsAnEndAfterTheBytesBeforeIt)
{
    connect();
    // Three records and a closure alert, all in the socket before the
    // stream reads: one read takes the three, the next one the end.
    stream.setReadAhead(64 * 1024);
    const Bytes sent = randomBytes(30000, 5);
    for (std::size_t at = 0; at != sent.size(); at += 10000)
        ASSERT_TRUE(client->send(Bytes(sent.begin() + at, sent.begin() + at + 10000)));
    client->sendCloseNotify();
    pollfd ready{stream.lowest_layer().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the rest of the bytes
    Bytes got(64 * 1024);
    const TlsStream::Outcome first = stream.readNow(asio::buffer(got));
    EXPECT_EQ(first.wait, StreamWait::none);
    EXPECT_FALSE(first.ec) << first.ec.message();
    ASSERT_EQ(first.bytes, sent.size());
    got.resize(first.bytes);
    EXPECT_TRUE(got == sent);
    const TlsStream::Outcome second = stream.readNow(asio::buffer(got));
    EXPECT_EQ(second.ec, asio::error::eof);

    // A write of more than a record goes as full records.
    const Bytes big = randomBytes(40000, 6);
    std::size_t accepted = 0;
    const TlsStream::Outcome write = stream.writeNow(asio::buffer(big), accepted);
    EXPECT_EQ(write.wait, StreamWait::none);
    EXPECT_EQ(write.bytes, big.size());
    std::vector<std::size_t> records;
    Bytes received;
    while (received.size() < big.size())
    {
        std::array<std::uint8_t, 64 * 1024> part;
        const int n = SSL_read(client->ssl(), part.data(), static_cast<int>(part.size()));
        if (n <= 0)
            break;
        records.push_back(static_cast<std::size_t>(n));
        received.insert(received.end(), part.begin(), part.begin() + n);
    }
    EXPECT_TRUE(received == big);
    EXPECT_EQ(records, (std::vector<std::size_t>{16384, 16384, 7232}));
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

namespace
{
/// The stream as the relay drives it: one write after another, and all the
/// while a read that takes whatever the client sends.
class RelayLikeDriver
{
public:
    RelayLikeDriver(TlsStream& stream, const Bytes& payload) : stream(stream), payload(payload)
    {
        writeNext();
        readNext();
    }

    bool writesDone() const { return written == payload.size(); }
    std::size_t bytesRead() const { return read; }
    std::optional<error_code> failure;

private:
    void writeNext()
    {
        if (writesDone())
            return;
        const std::size_t size = std::min<std::size_t>(8192, payload.size() - written);
        asio::async_write(stream, asio::buffer(payload.data() + written, size),
                          [this, size](const error_code& ec, std::size_t) {
                              if (ec)
                                  return void(failure = ec);
                              written += size;
                              writeNext();
                          });
    }

    void readNext()
    {
        stream.async_read_some(asio::buffer(readBuffer), [this](const error_code& ec, std::size_t n) {
            if (ec)
            {
                if (ec != asio::error::operation_aborted)
                    failure = ec;
                return;
            }
            read += n;
            readNext();
        });
    }

    TlsStream& stream;
    const Bytes& payload;
    std::size_t written = 0;
    std::size_t read = 0;
    std::array<std::uint8_t, 64> readBuffer{};
};
} // namespace

TEST_F(TlsStreamTest, KeyUpdatesFromASlowReaderLoseNoByte)
{
    connect();
    // A small send buffer: nearly every record is cut short by a full socket,
    // so the client's key-update requests arrive while one is half-sent.
    stream.lowest_layer().set_option(asio::socket_base::send_buffer_size(4096));
    const Bytes payload = randomBytes(1 << 20, 11);
    RelayLikeDriver driver(stream, payload);

    Bytes received;
    std::size_t updates = 0;
    bool clientDone = false;
    std::thread reader([&] {
        while (received.size() < payload.size())
        {
            auto part = client->readExact(std::min<std::size_t>(4096, payload.size() - received.size()));
            if (!part)
                break;
            received.insert(received.end(), part->begin(), part->end());
            if (received.size() % (16 * 1024) == 0)
            {
                // The request goes out with the next record the client sends.
                if (!client->requestKeyUpdate() || !client->send(bytes("k")))
                    break;
                ++updates;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        clientDone = true;
    });
    runUntil([&] { return driver.failure.has_value() || (driver.writesDone() && clientDone); });
    stream.lowest_layer().close(); // ends a reader stuck on a failed stream
    reader.join();

    EXPECT_FALSE(driver.failure) << driver.failure->message();
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size();
    EXPECT_EQ(updates, payload.size() / (16 * 1024));
    EXPECT_EQ(driver.bytesRead(), updates) << "the key updates' carrier bytes were not all read";
}

TEST_F(TlsStreamTest, AnswersToAClientThatReadsNothingStayBounded)
{
    // A socket pair, whose buffers hold exactly what they are set to: the
    // stream on one end, a blocking OpenSSL client on the other.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const int bufferSize = 16384;
    for (int end : ends)
        ASSERT_EQ(::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize), 0);
    const timeval giveUp{1, 0}; // a client send stuck this long: the stream stopped reading
    ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &giveUp, sizeof giveUp), 0);
    TlsStream server(io, context);
    server.lowest_layer().assign(tcp::v4(), ends[0]);
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(clientContext);
    SSL_set_fd(client, ends[1]);
    std::atomic<bool> clientReady{false};
    std::thread handshaker([&] { clientReady = SSL_connect(client) == 1; });
    std::optional<error_code> handshake;
    server.async_handshake([&](const error_code& ec) { handshake = ec; });
    runUntil([&] { return handshake.has_value(); });
    handshaker.join();
    ASSERT_TRUE(clientReady);
    ASSERT_EQ(handshake, error_code());

    // Every request asks for an answer, and the client reads none of them.
    // Once the socket buffer is full the answers queue in the stream until
    // it stops reading; the client's sends then stall and give up.
    const Bytes nothing;
    RelayLikeDriver driver(server, nothing);
    constexpr std::size_t requests = 20000;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        while (sent < requests && SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED) == 1 &&
               SSL_write(client, "k", 1) == 1)
            ++sent;
        senderDone = true;
    });
    std::size_t mostQueued = 0;
    runUntil(
        [&] {
            mostQueued = std::max(mostQueued, server.queuedOutput());
            return senderDone || driver.failure.has_value();
        },
        std::chrono::seconds(60));
    const std::size_t readWhileStalled = driver.bytesRead();
    server.lowest_layer().close();
    sender.join();
    SSL_free(client);
    SSL_CTX_free(clientContext);
    ::close(ends[1]);

    EXPECT_FALSE(driver.failure) << driver.failure->message();
    EXPECT_LT(sent, requests) << "the stream kept reading while its answers piled up";
    EXPECT_GT(mostQueued, 0u) << "sent " << sent << ", read " << readWhileStalled;
    EXPECT_LE(mostQueued, TlsStream::readBacklogLimit + 17 * 1024);
    EXPECT_GT(readWhileStalled, TlsStream::readBacklogLimit / 32) << "answers should have queued first";
}

TEST_F(TlsStreamTest, ThePolicyChoosesVersionsAndCiphers)
{
    const TlsFiles files{testCertDir() + "/server.crt", testCertDir() + "/server.key", testCertDir() + "/dh2048.pem"};
    const struct
    {
        TlsPolicy policy;
        TlsHello hello;
        const char* negotiated; // nullptr: refused
    } cases[] = {
        {{}, {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {{.minVersion = TLS1_3_VERSION}, {.maxVersion = TLS1_2_VERSION}, nullptr},
        {{.minVersion = TLS1_3_VERSION}, {.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256"},
         "TLS_CHACHA20_POLY1305_SHA256"},
        {{.ciphersuites = "TLS_AES_128_GCM_SHA256"}, {.tls13Only = true, .ciphersuites = "TLS_AES_256_GCM_SHA384"},
         nullptr},
        {{.ciphersuites = "TLS_AES_128_GCM_SHA256"}, {.tls13Only = true}, "TLS_AES_128_GCM_SHA256"},
        {{.ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
         {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"}, nullptr},
        {{.ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"}, {.maxVersion = TLS1_2_VERSION},
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases)
    {
        ssl::context policed = makeServerContext(files, c.policy);
        TlsStream server(io, policed);
        TlsClient offering(acceptor.local_endpoint().port());
        ASSERT_TRUE(offering.connected());
        acceptor.accept(server.lowest_layer());
        bool clientDone = false;
        std::thread handshaker([&] { clientDone = offering.handshake(c.hello); });
        std::optional<error_code> result;
        server.async_handshake([&](const error_code& ec) { result = ec; });
        runUntil([&] { return result.has_value(); });
        const std::string negotiated = !*result ? SSL_get_cipher_name(server.native_handle()) : "";
        server.lowest_layer().close(); // a refused client waits for no more
        handshaker.join();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(clientDone, c.negotiated != nullptr) << (c.negotiated ? c.negotiated : "refused");
        EXPECT_EQ(negotiated, c.negotiated ? c.negotiated : "") << result->message();
    }

    // A list the library cannot use, or a suite it does not know beside one
    // it knows, is refused with a line that names it.
    const struct
    {
        TlsPolicy policy;
        const char* says;
    } refused[] = {
        {{.ciphers = "NO-SUCH-CIPHER"}, "--ciphers 'NO-SUCH-CIPHER': "},
        {{.ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_NO_SUCH"},
         "--ciphersuites 'TLS_AES_128_GCM_SHA256:TLS_NO_SUCH': unknown TLS 1.3 cipher suite 'TLS_NO_SUCH'"},
    };
    for (const auto& r : refused)
    {
        try
        {
            makeServerContext(files, r.policy);
            ADD_FAILURE() << r.says << " was accepted";
        }
        catch (const StartupError& e)
        {
            EXPECT_EQ(std::string(e.what()).rfind(r.says, 0), 0u) << e.what();
        }
    }
}

TEST_F(TlsStreamTest, OnlyCheapKeyExchangeGroupsAreAccepted)
{
    const struct
    {
        const char* groups;
        bool accepted;
    } cases[] = {
        {"X25519", true},      {"P-256", true},      {"P-384", true},      {"ffdhe2048", true},
        {"X448", false},       {"P-521", false},     {"ffdhe3072", false}, {"ffdhe4096", false},
        {"ffdhe6144", false},  {"ffdhe8192", false},
    };
    for (const auto& c : cases)
    {
        TlsStream server(io, context);
        TlsClient offering(acceptor.local_endpoint().port());
        ASSERT_TRUE(offering.connected());
        acceptor.accept(server.lowest_layer());
        bool clientDone = false;
        std::thread handshaker([&] { clientDone = offering.handshake({.groups = c.groups, .tls13Only = true}); });
        std::optional<error_code> result;
        server.async_handshake([&](const error_code& ec) { result = ec; });
        runUntil([&] { return result.has_value(); });
        server.lowest_layer().close(); // a refused client waits for no more
        handshaker.join();
        ASSERT_TRUE(result.has_value()) << c.groups;
        EXPECT_EQ(!*result, c.accepted) << c.groups << ": " << result->message();
        EXPECT_EQ(clientDone, c.accepted) << c.groups;
    }
}
