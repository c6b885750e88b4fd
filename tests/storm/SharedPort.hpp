#pragma once

// With the proxy's port shared with a website (--fallback, --pass-sni): the
// storm's own web server behind the fallback, the TLS-less echo that server
// names are passed on to, and a client TLS session on memory buffers whose
// ClientHello the storm can cut, frame and pad as it likes.

#include "Client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace storm
{
/// A loopback server on a given port: one thread per connection, each
/// served by `serve(fd)`. Stops (every connection shut down) when destroyed.
class ThreadedServer
{
public:
    ThreadedServer() = default;
    virtual ~ThreadedServer();
    ThreadedServer(const ThreadedServer&) = delete;
    ThreadedServer& operator=(const ThreadedServer&) = delete;

    /// Listens on 127.0.0.1:port (::1 with `ipv6`; port 0: any); false
    /// when it cannot.
    bool listenOn(std::uint16_t port, bool ipv6 = false);
    /// The port it listens on.
    std::uint16_t port() const;
    /// Connections accepted so far.
    std::uint64_t accepted() const { return acceptedCount.load(); }

protected:
    virtual void serve(int fd) = 0;
    /// Ends the accept loop and every connection; derived destructors call it.
    void stop();

private:
    void acceptLoop();

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> acceptedCount{0};
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable idle;
    std::set<int> open;
};

/// The website behind the fallback. Each connection must start with a
/// PROXY protocol version 2 header naming a TCP over IPv4 client on
/// 127.0.0.1 and the proxy's own address; then come HTTP requests:
///   GET /hello/PORT ...  answered with `answer()` when PORT is the port the
///                        header names (the client's own), else a 421;
///   GET /stall/ID ...    never read again, until the client says
///                        `release(ID)`: then closed;
/// anything else is read and dropped until the proxy closes.
class WebServer : public ThreadedServer
{
public:
    explicit WebServer(std::uint16_t proxyPort) : proxyPort(proxyPort) {}
    ~WebServer() override;

    /// The whole answer to one good request, head and body.
    static const std::string& answer();
    /// The stalled connection of ID may close (now, or once it is stalled).
    void release(std::uint64_t id);
    /// Waits until a connection whose PROXY header names the client port
    /// `port` is open here; false when none is within `wait`.
    bool waitForClient(std::uint16_t port, std::chrono::milliseconds wait);

    std::atomic<std::uint64_t> badHeaders{0};    ///< no valid header, or a wrong address in it
    std::atomic<std::uint64_t> socksSeen{0};     ///< first byte after the header 0x05
    std::atomic<std::uint64_t> answered{0};      ///< good requests answered
    std::atomic<std::uint64_t> wrongClient{0};   ///< requests whose port the header did not name
    std::atomic<std::uint64_t> notHttp{0};       ///< connections whose bytes were no request
    std::atomic<std::uint64_t> stalled{0};       ///< connections left unread

private:
    void serve(int fd) override;
    /// Waits until ID is released (at most 60 s).
    void stall(std::uint64_t id);

    std::uint16_t proxyPort;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint64_t> released;
    /// The client ports the headers of the open connections name.
    std::multiset<std::uint16_t> clients;
};

/// Sends back every byte, then closes when the client does: the server that
/// connections passed on by name reach.
class PlainEcho : public ThreadedServer
{
public:
    ~PlainEcho() override;

private:
    void serve(int fd) override;
};

/// A client TLS session on memory buffers: its ClientHello is taken as
/// bytes, to be sent as the caller likes, and the handshake and the records
/// after it are moved over a blocking socket by hand.
class MemoryTls
{
public:
    /// A hello naming `serverName` (may hold any byte but NUL), with an
    /// unknown extension of `padding` bytes (0: none).
    MemoryTls(const std::string& serverName, std::size_t padding = 0);
    ~MemoryTls();
    MemoryTls(const MemoryTls&) = delete;
    MemoryTls& operator=(const MemoryTls&) = delete;

    /// The ClientHello's records.
    const Bytes& hello() const { return first; }
    /// After the hello went out on `fd` (in whatever form): the rest of the
    /// handshake. True when it completed.
    bool finish(int fd);
    bool send(int fd, const Bytes& data);
    /// Exactly `size` bytes; false on an error, an end or a time-out.
    bool receive(int fd, std::size_t size, Bytes& out);

private:
    bool flush(int fd);
    bool pull(int fd);

    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    Bytes first;
};

/// The same handshake message in records of `size` bytes of payload each.
Bytes reframed(const Bytes& records, std::size_t size);

/// How a wait for the server's answer on a plain socket ended.
enum class PlainEnd
{
    data,
    closed, ///< end or reset, without a byte
    timeout,
};
/// Waits up to `wait` for a byte or the end; with data, the first bytes read.
PlainEnd plainWait(int fd, std::chrono::milliseconds wait, Bytes* got = nullptr);
/// Exactly `size` raw bytes within `wait`.
bool plainReceive(int fd, std::size_t size, Bytes& out, std::chrono::milliseconds wait);

/// What the shared-port kinds share: the servers and the figures of the
/// uploads a stalled fallback holds back.
struct SharedPort
{
    SharedPort(std::uint16_t proxyPort) : web(proxyPort) {}

    WebServer web;
    PlainEcho passEcho;
    /// The name passed on to the echo, and the one passed on to a closed port.
    std::string passName = "pass.storm";
    std::string downName = "down.storm";
    /// --handshake-timeout of the proxy, in seconds (0: none known).
    std::uint64_t handshakeLimit = 0;

    /// Bytes the stalled uploads got the proxy to take, the least and the
    /// most, and the proxy's largest RSS seen at a stall.
    void noteStall(std::uint64_t taken, long rssKb);
    std::atomic<std::uint64_t> leastTaken{~0ull}, mostTaken{0};
    std::atomic<long> peakRssKb{0};
};
} // namespace storm
