#pragma once

#include "support/TlsClient.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// One accepted plain TCP connection of a LoopbackServer, as its handler sees it.
class Connection
{
public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd(fd), stopping(stopping) {}
    /// Reads what is there; empty at end of stream, on error or when the server stops.
    Bytes readSome();
    /// Reads until the peer ends the stream (or limit bytes).
    Bytes readToEnd(std::size_t limit = 64u << 20);
    bool write(const Bytes& data);
    int descriptor() const { return fd; }

private:
    int fd;
    const std::atomic<bool>& stopping;
};

/// A plain TCP destination on 127.0.0.1 with an ephemeral port: every
/// accepted connection runs the handler on a thread of its own. Everything
/// is joined when the server is destroyed.
class LoopbackServer
{
public:
    using Handler = std::function<void(Connection&)>;

    /// Port 0: an ephemeral one. The address may be IPv6 ("::1").
    explicit LoopbackServer(Handler handler, const char* address = "127.0.0.1", std::uint16_t port = 0);
    ~LoopbackServer();

    std::uint16_t port() const { return boundPort; }
    std::size_t accepted() const { return acceptedCount.load(); }

    static Handler echo();
    static Handler closeAtOnce();
    /// Sends the data in one write, then waits until the peer closes.
    static Handler sendThenWait(Bytes data);
    /// Everything a collecting destination has received.
    struct Collected
    {
        std::mutex mutex;
        Bytes data;
        Bytes snapshot()
        {
            std::lock_guard lock(mutex);
            return data;
        }
    };
    /// Appends everything received to the sink.
    static Handler collectInto(Collected& sink);

private:
    void acceptLoop();

    Handler handler;
    int listenFd = -1;
    std::uint16_t boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> acceptedCount{0};
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::vector<int> connections;
};

/// A loopback port on which connections are refused: bound, never listening.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    std::uint16_t port() const { return boundPort; }

private:
    int fd = -1;
    std::uint16_t boundPort = 0;
};
