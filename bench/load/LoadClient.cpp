// tlsocks_load: a load client for SOCKS5-over-TLS proxies on loopback.
//
// It speaks TLS, the SOCKS5 greeting with the single method user name and
// password (05 01 02), the RFC 1929 login and CONNECT, to destination
// servers that it starts itself on 127.0.0.1 (source, sink, echo; see
// Servers.hpp). With --direct it skips the proxy and talks TLS straight
// to a server of its own with the same certificate: the upper bound.
//
// Every mode prints one line "RESULT key=value ..." on standard output.
// Sessions are full handshakes unless rate mode is told to --resume.

#include "Servers.hpp"
#include "common/DescriptorLimit.hpp"
#include "support/ProxyHeaders.hpp"
#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <latch>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Options
{
    std::string mode;
    std::string proxyHost = "127.0.0.1";
    /// One or more proxies (--proxy repeated), taken in turn by session number.
    std::vector<std::uint16_t> proxyPorts;
    /// Start each connection with a PROXY protocol v2 header, as a balancer does.
    bool proxyHeader = false;
    bool direct = false;
    std::string certificate;
    std::string privateKey;
    std::string user = "bench";
    std::string password = "bench-secret";
    int connections = 1;
    // The total over all connections, 1 GiB by default; runBulk divides it.
    std::uint64_t bytes = 1ull << 30;
    int workers = 1;
    double duration = 5;
    int sessions = 1000;
    int setupThreads = 4;
    std::string target = "ipv4"; // "ipv4" or a host name; "%d" is replaced by the session number
    // False only for idle sessions that stop after sending the CONNECT.
    bool waitReply = true;
    // Seconds, like the two limits below; it applies to the connect and to each socket operation,
    // not to a whole session.
    double timeout = 120;
    double holdLimit = 900;
    double setupLimit = 600;
    /// rate: offer each worker's newest session again (TLS session resumption).
    bool resume = false;
    /// The signature algorithms the client accepts (empty: OpenSSL's list).
    std::string sigalgs;
};

const char* usage =
    "Usage: tlsocks_load MODE [OPTION]...\n"
    "Modes:\n"
    "  bulk-down   destination -> client: --connections N share --bytes B in all\n"
    "  bulk-up     client -> destination, the same\n"
    "  rate        sessions (handshake, login, CONNECT, 32-byte echo, close) with\n"
    "              --workers N for --duration S seconds\n"
    "              (with --resume: each worker first opens one untimed session, then\n"
    "              offers the newest session the server gave it on every next one)\n"
    "  idle        open --sessions K relayed sessions, print READY, hold them until\n"
    "              standard input closes (at most --hold-limit seconds)\n"
    "Options:\n"
    "  --proxy HOST:PORT     the proxy (TLS + SOCKS5); repeat it for several\n"
    "                        instances (same host), taken in turn\n"
    "  --proxy-header        start each connection with a PROXY protocol v2\n"
    "                        header naming the client's own address, as\n"
    "                        HAProxy's send-proxy-v2 does\n"
    "  --direct              no proxy: TLS straight to the client's own server\n"
    "  --cert FILE --key FILE  certificate and key of that server\n"
    "  --user NAME --password TEXT   SOCKS5 credentials (default bench/bench-secret)\n"
    "  --target ipv4|NAME    CONNECT to 127.0.0.1 or by name (NAME may hold %d)\n"
    "  --no-reply            idle: send the CONNECT and do not wait for the reply\n"
    "  --setup-threads N     idle: sessions opened in parallel (default 4)\n"
    "  --setup-limit S       idle: stop opening sessions after S seconds (default 600)\n"
    "  --timeout S           limit for every socket operation (default 120)\n"
    "  --resume              rate: resume TLS sessions (see rate)\n"
    "  --sigalgs LIST        signature algorithms the client accepts, as\n"
    "                        SSL_CTX_set1_sigalgs_list takes them, e.g.\n"
    "                        rsa_pss_rsae_sha256:rsa_pkcs1_sha256 for a client\n"
    "                        that can check RSA certificates only\n";

[[noreturn]] void fail(const std::string& text)
{
    std::fprintf(stderr, "tlsocks_load: %s\n", text.c_str());
    std::exit(2);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Accepts a decimal number with an optional binary suffix: "1.5M" gives 1.5 * 1048576 = 1572864.
// The suffix is case-sensitive, and anything else after the number, such as "KB", ends the
// program.
std::uint64_t parseSize(const char* text)
{
    char* end = nullptr;
    double value = std::strtod(text, &end);
    std::string suffix = end ? end : "";
    if (suffix == "K" || suffix == "KiB")
        value *= 1024;
    else if (suffix == "M" || suffix == "MiB")
        value *= 1024 * 1024;
    else if (suffix == "G" || suffix == "GiB")
        value *= 1024.0 * 1024 * 1024;
    else if (!suffix.empty())
        fail(std::string("bad size: ") + text);
    return static_cast<std::uint64_t>(value);
}

Options parseOptions(int argc, char** argv)
{
    enum
    {
        // Starting at 256 keeps these codes apart from the characters getopt_long returns, such as
        // 'h' and '?'.
        optProxy = 256, optDirect, optCert, optKey, optUser, optPassword, optConnections,
        optBytes, optWorkers, optDuration, optSessions, optSetupThreads, optTarget,
        optNoReply, optTimeout, optHoldLimit, optSetupLimit, optProxyHeader, optResume, optSigalgs,
    };
    static const option longOptions[] = {
        {"proxy", required_argument, nullptr, optProxy},
        {"direct", no_argument, nullptr, optDirect},
        {"proxy-header", no_argument, nullptr, optProxyHeader},
        {"cert", required_argument, nullptr, optCert},
        {"key", required_argument, nullptr, optKey},
        {"user", required_argument, nullptr, optUser},
        {"password", required_argument, nullptr, optPassword},
        {"connections", required_argument, nullptr, optConnections},
        {"bytes", required_argument, nullptr, optBytes},
        {"workers", required_argument, nullptr, optWorkers},
        {"duration", required_argument, nullptr, optDuration},
        {"sessions", required_argument, nullptr, optSessions},
        {"setup-threads", required_argument, nullptr, optSetupThreads},
        {"target", required_argument, nullptr, optTarget},
        {"no-reply", no_argument, nullptr, optNoReply},
        {"timeout", required_argument, nullptr, optTimeout},
        {"hold-limit", required_argument, nullptr, optHoldLimit},
        {"setup-limit", required_argument, nullptr, optSetupLimit},
        {"resume", no_argument, nullptr, optResume},
        {"sigalgs", required_argument, nullptr, optSigalgs},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1)
    {
        switch (c)
        {
        case optProxy: {
            std::string text = optarg;
            auto colon = text.rfind(':');
            if (colon == std::string::npos)
                fail("--proxy wants HOST:PORT");
            // There is one host for all proxies: with several --proxy options the last host wins
            // while the ports add up.
            o.proxyHost = text.substr(0, colon);
            o.proxyPorts.push_back(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
            break;
        }
        case optDirect: o.direct = true; break;
        case optProxyHeader: o.proxyHeader = true; break;
        case optCert: o.certificate = optarg; break;
        case optKey: o.privateKey = optarg; break;
        case optUser: o.user = optarg; break;
        case optPassword: o.password = optarg; break;
        // atoi gives 0 for text that is not a number; the lower bound of 1 also keeps runBulk from
        // dividing by zero.
        case optConnections: o.connections = std::max(1, std::atoi(optarg)); break;
        case optBytes: o.bytes = parseSize(optarg); break;
        case optWorkers: o.workers = std::max(1, std::atoi(optarg)); break;
        case optDuration: o.duration = std::atof(optarg); break;
        case optSessions: o.sessions = std::max(1, std::atoi(optarg)); break;
        case optSetupThreads: o.setupThreads = std::max(1, std::atoi(optarg)); break;
        case optTarget: o.target = optarg; break;
        case optNoReply: o.waitReply = false; break;
        case optTimeout: o.timeout = std::atof(optarg); break;
        case optHoldLimit: o.holdLimit = std::atof(optarg); break;
        case optSetupLimit: o.setupLimit = std::atof(optarg); break;
        case optResume: o.resume = true; break;
        case optSigalgs: o.sigalgs = optarg; break;
        case 'h': std::fputs(usage, stdout); std::exit(0);
        default: std::fputs(usage, stderr); std::exit(2);
        }
    }
    // After the loop exactly one argument, the mode, must be left. getopt_long in glibc moves it
    // to the end, so it may stand before or after the options.
    if (optind != argc - 1)
        fail("one MODE expected (see --help)");
    o.mode = argv[optind];
    if (o.direct && (o.certificate.empty() || o.privateKey.empty()))
        fail("--direct needs --cert and --key");
    if (!o.direct && (o.proxyPorts.empty() || o.proxyPorts.front() == 0))
        fail("--proxy HOST:PORT or --direct is needed");
    // The RFC 1929 login stores each length in a single byte.
    if (o.user.size() > 255 || o.password.size() > 255)
        fail("credentials longer than 255 bytes");
    return o;
}

/// Everything a session needs to know, shared read-only by all threads.
struct Setup
{
    // Filled in by main before any worker starts and not changed afterwards, which is why the
    // threads read it without a lock.
    Options options;
    // Shared by all connections; main frees it after the last one is closed.
    SSL_CTX* context = nullptr;
    std::uint16_t serverPort = 0;      // what the client connects to
    std::uint16_t destinationPort = 0; // what the CONNECT names
    // Set by the first session to finish its handshake; the thread that sets it is the one that
    // writes peerKey.
    std::atomic<bool> cipherShown{false};
    /// Key type of the server's certificate ("ec", "rsa"), from the first
    /// session; read once the workers have ended.
    std::string peerKey = "-";
};

/// The key type of the certificate the server presented.
std::string peerKeyType(SSL* ssl)
{
    // This call returns a reference of its own, hence the X509_free below. The key is merely
    // borrowed from the certificate, so its type is read before that.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (!certificate)
        return "none";
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    const int type = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    X509_free(certificate);
    return type == EVP_PKEY_EC ? "ec" : type == EVP_PKEY_RSA ? "rsa" : "other";
}

/// One client connection: TCP socket and TLS state.
class Connection
{
public:
    Connection() = default;
    // The object owns a descriptor and an SSL; a copy would release both a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    /// Connects, handshakes and, through a proxy, logs in and sends CONNECT
    /// (number: the session's number, for names with %d). Without waitReply
    /// it returns right after sending the CONNECT. A session to resume is
    /// offered as a copy: OpenSSL marks the session of a connection that is
    /// freed without a closure alert of its own as not resumable.
    bool open(Setup& setup, int number, bool waitReply = true, const SSL_SESSION* offer = nullptr)
    {
        const Options& o = setup.options;
        // Converted to whole milliseconds, so fractions of a second count: 1.5 becomes 1500.
        const auto limit = std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));
        // Sessions go round the proxies by number: with 3 ports, session 7 takes index 7 % 3 = 1.
        const std::uint16_t port =
            o.direct ? setup.serverPort
                     : o.proxyPorts[static_cast<std::size_t>(number) % o.proxyPorts.size()];
        fd = kit::connectTcp(kit::ipv4Address(o.direct ? "127.0.0.1" : o.proxyHost, port), nullptr, limit);
        // This and the later failures return without cleaning up; close, at the latest from the
        // destructor, releases whatever was opened.
        if (fd < 0)
            return false;
        kit::setTimeouts(fd, limit);
        kit::noDelay(fd);
        // Has to come before SSL_connect, because the header travels as plain bytes ahead of the
        // TLS stream.
        if (o.proxyHeader && !sendProxyHeader())
            return false;
        ssl = SSL_new(setup.context);
        SSL_set_fd(ssl, fd);
        if (offer)
        {
            // SSL_set_session takes its own reference, so the local one is dropped at once. If the
            // copy fails, the free of null does nothing and the handshake is simply a full one.
            SSL_SESSION* copy = SSL_SESSION_dup(offer);
            if (copy)
                SSL_set_session(ssl, copy);
            SSL_SESSION_free(copy);
        }
        if (SSL_connect(ssl) != 1)
            return false;
        // exchange returns false to exactly one caller, so one session reports the details and
        // writes peerKey, however many threads finish together.
        if (!setup.cipherShown.exchange(true))
        {
            setup.peerKey = peerKeyType(ssl);
            // Stays undefined when the handshake has no peer signature to report, and is then
            // printed as "-".
            int signature = NID_undef;
            SSL_get_peer_signature_type_nid(ssl, &signature);
            std::fprintf(stderr, "INFO protocol=%s cipher=%s key=%s signature=%s resumed=%d\n",
                         SSL_get_version(ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)),
                         setup.peerKey.c_str(), signature == NID_undef ? "-" : OBJ_nid2sn(signature),
                         SSL_session_reused(ssl));
        }
        // Without a proxy the stream is already at the destination server, whose command header
        // the caller sends next.
        if (o.direct)
            return true;
        return socksLogin(o) && socksConnect(setup, number, waitReply);
    }

    /// A PROXY v2 header for TCP over IPv4 from this socket's address to the
    /// proxy's, in a send of its own before the ClientHello, as HAProxy
    /// sends it.
    bool sendProxyHeader()
    {
        sockaddr_in own{}, peer{};
        socklen_t size = sizeof own;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
            return false;
        // getsockname used size as input and output, so it is set again for the second call.
        size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
            return false;
        std::array<std::uint8_t, 4> source{}, destination{};
        // The address is already in network byte order and is copied byte for byte; the ports are
        // converted to host order below.
        std::memcpy(source.data(), &own.sin_addr, 4);
        std::memcpy(destination.data(), &peer.sin_addr, 4);
        const auto header = proxyheader::v2(proxyheader::proxy, proxyheader::tcp4,
                                            proxyheader::ipv4Block(source, destination, ntohs(own.sin_port),
                                                                   ntohs(peer.sin_port)));
        // A partial send counts as failure, since the rest of the header would be missing in front
        // of the ClientHello.
        return ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
    }

    // Both wrappers need the SSL that open creates, so call them only after open has succeeded.
    bool writeAll(const void* data, std::size_t size) { return kit::writeAll(ssl, data, size); }
    bool readExact(void* data, std::size_t size) { return kit::readExact(ssl, data, size); }

    /// Reads and drops count bytes.
    bool drain(std::uint64_t count)
    {
        std::vector<std::uint8_t> buffer(65536);
        while (count > 0)
        {
            // Each read overwrites the same buffer, so memory stays at 64 KiB however large count
            // is.
            int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0)
                return false;
            // Limited to what is left, so a read that brings more than count cannot wrap the
            // unsigned value.
            count -= std::min<std::uint64_t>(count, static_cast<std::uint64_t>(n));
        }
        return true;
    }

    /// Whether the handshake resumed the session offered.
    bool resumed() const { return ssl && SSL_session_reused(ssl) == 1; }

    /// A copy of the newest session the server gave this connection (in
    /// TLS 1.3 the tickets arrive after the handshake, so call it once
    /// something has been read), or null if there is none to resume.
    SSL_SESSION* newestSession() const
    {
        // The session here is borrowed from ssl and goes with it. The duplicate outlives the
        // connection and belongs to the caller, who must free it.
        const SSL_SESSION* session = ssl ? SSL_get0_session(ssl) : nullptr;
        return session && SSL_SESSION_is_resumable(session) ? SSL_SESSION_dup(session) : nullptr;
    }

    /// Sends the TLS closure alert (as a well-behaved client does) and closes.
    void close()
    {
        if (ssl)
        {
            // One call sends the alert and does not wait for the peer's. It needs the descriptor
            // still open, so the socket is closed last.
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0)
            ::close(fd);
        // With ssl null and fd at -1 a second close does nothing, so the destructor may follow an
        // explicit call.
        fd = -1;
    }

private:
    bool socksLogin(const Options& o)
    {
        // Only method 02 is offered, so any other choice by the proxy, including a refusal, ends
        // the session here.
        const auto greeting = socks5client::greeting(0x02);
        std::uint8_t answer[2];
        if (!writeAll(greeting.data(), greeting.size()) || !readExact(answer, 2) || answer[0] != 0x05 ||
            answer[1] != 0x02)
            return false;
        const auto login = socks5client::login(o.user, o.password);
        // The login reply carries the login protocol's own version, 01, not the 05 of SOCKS5;
        // status 00 means accepted.
        return writeAll(login.data(), login.size()) && readExact(answer, 2) && answer[0] == 0x01 &&
               answer[1] == 0x00;
    }

    // Sends the CONNECT and, if told to wait, consumes the entire reply. Bytes left unread would
    // be taken for the destination's first answer.
    bool socksConnect(Setup& setup, int number, bool waitReply)
    {
        const Options& o = setup.options;
        socks5client::Bytes request;
        if (o.target == "ipv4")
        {
            request = socks5client::connectIpv4({127, 0, 0, 1}, setup.destinationPort);
        }
        else
        {
            std::string name = o.target;
            // Only the first %d is replaced: "h%d.test" becomes "h12.test" for session 12. A name
            // without it is used unchanged by all sessions.
            auto mark = name.find("%d");
            if (mark != std::string::npos)
                name.replace(mark, 2, std::to_string(number));
            // Checked after the number is put in, because SOCKS5 gives the name's length one byte.
            if (name.size() > 255)
                return false;
            request = socks5client::connectDomain(name, setup.destinationPort);
        }
        if (!writeAll(request.data(), request.size()))
            return false;
        // The reply, if one comes, stays unread, so such a connection is of no use for echo32.
        if (!waitReply)
            return true;
        std::uint8_t head[4];
        if (!readExact(head, 4) || head[0] != 0x05 || head[1] != 0x00)
            return false;
        // Length of the bound address plus its 2-byte port, chosen by the address type in head[3]:
        // 6 for IPv4, 18 for IPv6, and for a name its length byte plus 2.
        std::size_t rest = 0;
        if (head[3] == 0x01)
            rest = 4 + 2;
        else if (head[3] == 0x04)
            rest = 16 + 2;
        else if (head[3] == 0x03)
        {
            std::uint8_t length;
            if (!readExact(&length, 1))
                return false;
            rest = length + 2u;
        }
        else
            return false;
        // The longest case is a 255-byte name and the port, 257 bytes, which fits.
        std::uint8_t tail[260];
        return readExact(tail, rest);
    }

    // The value -1 means no socket; open sets it and close resets it.
    int fd = -1;
    SSL* ssl = nullptr;
};

/// Starts an echo exchange of 32 bytes on an open connection.
bool echo32(Connection& connection)
{
    // Header and payload go out in one write. The answer is compared with the payload alone,
    // because the server does not echo the header; the count of 0 is unused for echo.
    std::uint8_t message[command::headerSize + 32];
    command::encodeHeader(command::echo, 0, message);
    std::memset(message + command::headerSize, 'x', 32);
    std::uint8_t answer[32];
    return connection.writeAll(message, sizeof message) && connection.readExact(answer, 32) &&
           std::memcmp(answer, message + command::headerSize, 32) == 0;
}

// Opens all connections one after the other, then moves the data with one thread per connection.
// The clock starts after the setup, so handshakes and logins are not part of the throughput.
int runBulk(Setup& setup, bool down)
{
    const Options& o = setup.options;
    const int n = o.connections;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < n; ++i)
    {
        connections.push_back(std::make_unique<Connection>());
        // One connection that cannot be opened ends the run, since the shares are worked out for
        // all n.
        if (!connections.back()->open(setup, i))
            fail("cannot open connection " + std::to_string(i));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
    {
        // The first connection also takes the remainder, so the shares add up to the total: 10
        // bytes over 3 connections are 4, 3 and 3.
        std::uint64_t share = o.bytes / static_cast<std::uint64_t>(n) +
                              (i == 0 ? o.bytes % static_cast<std::uint64_t>(n) : 0);
        // i and share are copied because both change or end with the loop pass while the thread
        // still runs.
        threads.emplace_back([&, i, share] {
            Connection& c = *connections[static_cast<std::size_t>(i)];
            std::uint8_t header[command::headerSize];
            command::encodeHeader(down ? command::source : command::sink, share, header);
            bool ok = c.writeAll(header, sizeof header);
            if (ok && down)
                ok = c.drain(share);
            else if (ok)
            {
                // 16 KiB is the most a single TLS record holds, so each full chunk makes one
                // record.
                std::vector<std::uint8_t> data(16384, 'u');
                std::uint64_t left = share;
                while (ok && left > 0)
                {
                    std::size_t chunk = std::min<std::uint64_t>(left, data.size());
                    ok = c.writeAll(data.data(), chunk);
                    left -= chunk;
                }
                std::uint8_t done = 0;
                // The sink answers after reading the whole share, so the time covers delivery and
                // not just filling local buffers.
                ok = ok && c.readExact(&done, 1) && done == command::sinkDone;
            }
            if (!ok)
                ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    // Read before the connections are cleared, which keeps the closing out of the measured time.
    double elapsed = seconds(Clock::now() - start);
    connections.clear();
    if (failures > 0)
        fail(std::to_string(failures.load()) + " bulk connection(s) failed");
    // MBps counts millions of bytes: 1 GiB in one second prints as 1073.7.
    std::printf("RESULT mode=%s connections=%d bytes=%" PRIu64 " seconds=%.3f MBps=%.1f\n",
                down ? "bulk-down" : "bulk-up", n, o.bytes, elapsed,
                static_cast<double>(o.bytes) / elapsed / 1e6);
    return 0;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// Each worker runs sessions back to back until the deadline and keeps its own results, which are
// merged when it ends. A failed session is counted but has no latency in the percentiles and
// leaves the exit status alone.
int runRate(Setup& setup)
{
    const Options& o = setup.options;
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long> failures{0};
    std::atomic<long> resumed{0};
    std::atomic<long> warmups{0};
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    // With --resume the clock starts once every worker has a session to
    // offer: the workers' first sessions, full handshakes, are not timed.
    std::latch warmed(o.resume ? o.workers : 0);
    // Holds the workers until the main thread has set the new deadline. Without --resume the
    // workers touch neither latch.
    std::latch go(o.resume ? 1 : 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < o.workers; ++w)
    {
        threads.emplace_back([&, w] {
            std::vector<double> mine;
            // Room set aside beforehand keeps most reallocations out of the timed loop.
            mine.reserve(100000);
            // Gives each worker its own block of a million numbers, so names built with %d differ
            // between workers: worker 3 starts at 3000000.
            int number = w * 1000000;
            // Owned by this worker, and null until a session has yielded something to resume; open
            // then makes a full handshake.
            SSL_SESSION* kept = nullptr;
            long reused = 0;
            // One session; with --resume it offers the kept session and
            // keeps the newest one it got.
            auto session = [&] {
                // Lives inside the lambda, so the close by its destructor is part of each measured
                // latency.
                Connection c;
                bool ok = c.open(setup, number++, true, kept) && echo32(c);
                if (ok && o.resume)
                {
                    reused += c.resumed() ? 1 : 0;
                    // Asked after the echo was read, when the tickets have had a chance to arrive.
                    // If there is no newer session, the old one is kept and offered again.
                    if (SSL_SESSION* newest = c.newestSession())
                    {
                        SSL_SESSION_free(kept);
                        kept = newest;
                    }
                }
                return ok;
            };
            if (o.resume)
            {
                if (session())
                    ++warmups;
                else
                    ++failures;
                // Only timed sessions are to count as resumed, so the first one is taken out.
                reused = 0;
                // Counted down after a failure too; otherwise the main thread would wait for this
                // worker forever.
                warmed.count_down();
                go.wait();
            }
            // Checked only before a session starts. One already running may end after the
            // deadline, which is why the rate uses the time actually elapsed.
            while (Clock::now() < deadline)
            {
                auto begin = Clock::now();
                if (session())
                    mine.push_back(seconds(Clock::now() - begin) * 1e3);
                else
                {
                    ++failures;
                    // A short pause keeps a worker from spinning when the proxy refuses at once.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            SSL_SESSION_free(kept);
            resumed += reused;
            // Taken once per worker after its loop, so waiting for the lock does not disturb the
            // latencies.
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    if (o.resume)
    {
        // The order counts: all workers are warmed up, then start and deadline are set, then go
        // opens. The latch makes the new deadline visible to the workers before they read it.
        warmed.wait();
        start = Clock::now();
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
        go.count_down();
    }
    for (auto& t : threads)
        t.join();
    double elapsed = seconds(Clock::now() - start);
    std::sort(latencies.begin(), latencies.end());
    // resumed: timed sessions that resumed; warmup: untimed first sessions.
    std::printf("RESULT mode=rate workers=%d sessions=%zu failures=%ld seconds=%.3f rate=%.1f "
                "p50ms=%.3f p99ms=%.3f resumed=%ld warmup=%ld peer-key=%s\n",
                o.workers, latencies.size(), failures.load(), elapsed,
                static_cast<double>(latencies.size()) / elapsed, percentile(latencies, 0.50),
                percentile(latencies, 0.99), resumed.load(), warmups.load(), setup.peerKey.c_str());
    return 0;
}

// Opens the sessions with a few threads, prints READY, and keeps the connections open until input
// arrives or the hold limit passes.
int runIdle(Setup& setup)
{
    const Options& o = setup.options;
    // One slot per session, sized up front. Each thread writes just the slots whose numbers it
    // drew, so no lock is needed.
    std::vector<std::unique_ptr<Connection>> held(static_cast<std::size_t>(o.sessions));
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<int> skipped{0};
    auto start = Clock::now();
    const auto setupDeadline = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.setupLimit));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.setupThreads; ++t)
    {
        threads.emplace_back([&] {
            // The atomic counter hands each number to one thread; a thread ends when it draws one
            // past the last.
            for (int i; (i = next++) < o.sessions;)
            {
                if (Clock::now() > setupDeadline)
                {
                    ++skipped;
                    // Goes on drawing instead of leaving the loop, so every session not tried is
                    // counted as skipped.
                    continue;
                }
                auto c = std::make_unique<Connection>();
                // The echo proves that the relay works end to end; without the reply there is no
                // relay to test yet.
                bool ok = c->open(setup, i, o.waitReply) && (!o.waitReply || echo32(*c));
                if (!ok)
                {
                    ++failures;
                    continue;
                }
                held[static_cast<std::size_t>(i)] = std::move(c);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Every number ended as open, failed or skipped: 1000 sessions with 3 failures and 97 skipped
    // leave 900.
    int open = o.sessions - failures.load() - skipped.load();
    std::printf("READY sessions=%d failures=%d skipped=%d seconds=%.3f\n", open, failures.load(),
                skipped.load(),
                seconds(Clock::now() - start));
    // Output to a pipe is buffered, so without the flush a waiting script would not see READY
    // during the hold.
    std::fflush(stdout);
    // Hold until standard input closes or a line arrives, bounded in time.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    ::poll(&in, 1, static_cast<int>(o.holdLimit * 1000));
    // Closes the held connections before the RESULT line is printed.
    held.clear();
    std::printf("RESULT mode=idle sessions=%d failures=%d\n", open, failures.load());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // OpenSSL writes without MSG_NOSIGNAL, so a proxy closing early would otherwise end the
    // process instead of failing one session.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    Setup setup;
    setup.options = parseOptions(argc, argv);
    const Options& o = setup.options;
    // Modes and their options are checked before the servers are started, so a typing error leaves
    // no child behind.
    if (o.mode != "bulk-down" && o.mode != "bulk-up" && o.mode != "rate" && o.mode != "idle")
        fail("unknown mode " + o.mode);
    if (o.resume && o.mode != "rate")
        fail("--resume is for rate mode");

    // Forked before any thread exists.
    servers::Servers servers =
        o.direct ? servers::start(o.certificate, o.privateKey) : servers::start("", "");
    setup.destinationPort = servers.plainPort;
    // Connection::open uses this port only with --direct; through proxies it picks from
    // proxyPorts.
    setup.serverPort = o.direct ? servers.tlsPort : o.proxyPorts.front();

    // No session cache: a session is resumed only where --resume offers it.
    setup.context = kit::newClientContext();
    if (!o.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(setup.context, o.sigalgs.c_str()) != 1)
        fail("bad --sigalgs list " + o.sigalgs);
    // Read ahead: one recv(2) takes in as many records as have arrived, so
    // the client's cost per byte does not depend on the record size a
    // server happens to choose.
    SSL_CTX_set_read_ahead(setup.context, 1);
    // Read-ahead takes in no more than this buffer holds; 64 KiB leaves room for several records
    // of up to 16 KiB.
    SSL_CTX_set_default_read_buffer_len(setup.context, 65536);

    int status = 0;
    if (o.mode == "bulk-down" || o.mode == "bulk-up")
        status = runBulk(setup, o.mode == "bulk-down");
    else if (o.mode == "rate")
        status = runRate(setup);
    else
        status = runIdle(setup);
    std::fflush(stdout);
    // Comes after the run functions have closed their connections, so the servers are not taken
    // away from a session still in use.
    servers::stop(servers);
    SSL_CTX_free(setup.context);
    return status;
}
