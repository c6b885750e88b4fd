/*
 * One epoll loop serves a loopback listener and every connection it accepts, each as a small state
 * machine. Events lead to step, which reads a header if the connection has no job yet, then
 * echoes, pushes or sinks; false from step makes the loop drop the connection. Sockets are
 * edge-triggered, so handlers work until the kernel would block and keep their progress in the
 * Connection for the next event. Destination runs the loop on its own thread and ends it through
 * an eventfd, while serve runs it on the caller's thread without one.
 */
#include "support/Destination.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace
{
constexpr std::size_t bufferSize = 16384;

/// What one connection does; a commanded connection learns it from its header.
enum class Job
{
    unknown,
    echo,
    source,   ///< push `target` bytes, then close
    download, ///< push `target` bytes, close when the client does
    sink,     ///< read `target` bytes, answer one byte, close when the client does
};

struct Connection
{
    int fd = -1;
    Job job = Job::unknown;
    std::uint64_t target = 0;
    std::array<std::uint8_t, command::headerSize> header{};
    // A header may arrive in pieces; this count survives between calls of step.
    std::size_t headerRead = 0;
    std::vector<std::uint8_t> buffer;
    // Echo's unsent bytes are those from start up to end; both return to 0 once everything is
    // sent.
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t done = 0; ///< bytes pushed (source, download) or read (sink)
};

// Big-endian: each turn shifts the value up one byte, so the last two bytes 1 and 2 after zeros
// give 258.
std::uint64_t decodeCount(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

// A return of 0 (the peer has finished sending) and real errors both give false, which the
// handlers pass on as "close". Call it directly after the socket call, before errno can change.
bool wouldBlock(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/// The epoll loop behind every destination: edge-triggered, so each call of
/// `step` goes on until the kernel says "would block".
class Loop
{
public:
    Loop(int listener, int wake, Destination::Kind kind, std::uint64_t sourceBytes,
         Destination::Figures& figures)
        : listener(listener), wake(wake), kind(kind), sourceBytes(sourceBytes), figures(figures)
    {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener, EPOLLIN | EPOLLET);
        if (wake >= 0)
            watch(wake, EPOLLIN);
    }

    // Closes what the loop opened or accepted; the listener and the wake descriptor stay with the
    // caller.
    ~Loop()
    {
        for (auto& entry : connections)
            ::close(entry.first);
        ::close(epoll);
    }

    void run()
    {
        std::vector<epoll_event> events(256);
        for (;;)
        {
            int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
            if (ready < 0 && errno == EINTR)
                continue;
            for (int i = 0; i < ready; ++i)
            {
                int fd = events[i].data.fd;
                if (fd == wake)
                    return;
                if (fd == listener)
                {
                    acceptAll();
                    continue;
                }
                auto found = connections.find(fd);
                if (found == connections.end())
                    continue;
                // The step comes first, so bytes that can still move do so before an error or
                // hang-up drops the connection. A client that closes only its sending side raises
                // EPOLLRDHUP, which is left to the handlers.
                if (!step(*found->second) || (events[i].events & (EPOLLERR | EPOLLHUP)))
                    drop(fd);
            }
        }
    }

private:
    void watch(int fd, std::uint32_t events)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }

    // Accepts until accept4 fails: the listener is edge-triggered, so connections left in the
    // queue would not be announced again by the same event.
    void acceptAll()
    {
        for (;;)
        {
            int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            ++figures.accepted;
            ++figures.open;
            auto c = std::make_unique<Connection>();
            c->fd = accepted;
            switch (kind)
            {
            case Destination::Kind::echo: c->job = Job::echo; break;
            case Destination::Kind::source: c->job = Job::source; break;
            case Destination::Kind::download: c->job = Job::download; break;
            case Destination::Kind::commanded: c->job = Job::unknown; break;
            }
            // A commanded connection gets its own target later, from its header.
            c->target = sourceBytes;
            watch(accepted, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
            Connection& ref = *c;
            connections.emplace(accepted, std::move(c));
            // Work starts without waiting for an event and may already be over: a source with 0
            // bytes to push is dropped here.
            if (!step(ref))
                drop(accepted);
        }
    }

    void drop(int fd)
    {
        // Destroys the Connection, so no reference to it may be used afterwards. Closing the
        // descriptor also takes it out of the epoll set.
        connections.erase(fd);
        ::close(fd);
        --figures.open;
    }

    /// Moves as many bytes as the socket takes now; false: close the connection.
    bool step(Connection& c)
    {
        // Once the header is complete, the job runs in the same call, because data behind the
        // header may already be waiting and would raise no new edge.
        if (c.job == Job::unknown && !readHeader(c))
            return false;
        switch (c.job)
        {
        case Job::unknown: return true; // the header is still incomplete
        case Job::echo: return echo(c);
        case Job::source:
        case Job::download: return push(c);
        case Job::sink: return sink(c);
        }
        return false;
    }

    bool readHeader(Connection& c)
    {
        while (c.headerRead < c.header.size())
        {
            // Asks only for the missing header bytes, so the payload stays in the socket for the
            // job's own handler.
            ssize_t n = ::recv(c.fd, c.header.data() + c.headerRead, c.header.size() - c.headerRead, 0);
            if (n <= 0)
                return wouldBlock(n);
            c.headerRead += static_cast<std::size_t>(n);
        }
        c.target = decodeCount(c.header.data() + 1);
        switch (c.header[0])
        {
        // The source command becomes a download: the connection stays open after the last byte
        // until the client closes.
        case command::source: c.job = Job::download; return true;
        case command::sink: c.job = Job::sink; return true;
        case command::echo: c.job = Job::echo; return true;
        default: return false;
        }
    }

    bool push(Connection& c)
    {
        // Input is read and dropped; a download ends when the client does.
        std::uint8_t drain[4096];
        ssize_t got;
        while ((got = ::recv(c.fd, drain, sizeof drain, 0)) > 0)
        {
        }
        if (got == 0 && c.job == Job::download)
            return false;
        const auto& block = sourceBlock();
        while (c.done < c.target)
        {
            // The count of bytes sent is also the position in the repeating block. With done =
            // 70000 and target = 100000, the offset is 4464; the block has 61072 bytes left, but
            // only 30000 are due, so 30000 are offered.
            std::size_t offset = c.done % block.size();
            std::size_t size = std::min<std::uint64_t>(block.size() - offset, c.target - c.done);
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            ssize_t n = ::send(c.fd, block.data() + offset, size, MSG_NOSIGNAL);
            if (n <= 0)
                return wouldBlock(n);
            c.done += static_cast<std::uint64_t>(n);
            figures.written += static_cast<std::uint64_t>(n);
        }
        // All pushed: a source closes, a download waits for the client.
        return c.job == Job::download;
    }

    bool sink(Connection& c)
    {
        std::uint8_t drain[65536];
        for (;;)
        {
            ssize_t n = ::recv(c.fd, drain, sizeof drain, 0);
            if (n <= 0)
                return wouldBlock(n);
            // The answer goes out once, on the read that crosses the target: for 100000, a step
            // from 65536 to 105536 sends it, and later input is only counted.
            bool wasShort = c.done < c.target;
            c.done += static_cast<std::uint64_t>(n);
            if (wasShort && c.done >= c.target)
            {
                ssize_t sent = ::send(c.fd, &command::sinkDone, 1, MSG_NOSIGNAL);
                if (sent != 1)
                    return false; // an empty socket buffer takes one byte
                ++figures.written;
            }
        }
    }

    // Pending bytes are sent before more are read, so one buffer is the most a connection holds
    // and a slow reader slows its sender. The end of input is noticed only when nothing is left to
    // send.
    bool echo(Connection& c)
    {
        for (;;)
        {
            if (c.end > c.start)
            {
                ssize_t n = ::send(c.fd, c.buffer.data() + c.start, c.end - c.start, MSG_NOSIGNAL);
                if (n <= 0)
                    return wouldBlock(n);
                c.start += static_cast<std::size_t>(n);
                figures.written += static_cast<std::uint64_t>(n);
                continue;
            }
            c.start = c.end = 0;
            if (c.buffer.empty())
                c.buffer.resize(bufferSize);
            ssize_t n = ::recv(c.fd, c.buffer.data(), c.buffer.size(), 0);
            if (n <= 0)
                return wouldBlock(n);
            c.end = static_cast<std::size_t>(n);
        }
    }

    int listener;
    int wake;
    int epoll = -1;
    Destination::Kind kind;
    std::uint64_t sourceBytes;
    Destination::Figures& figures;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
};
} // namespace

const std::vector<std::uint8_t>& sourceBlock()
{
    // Built once, at the first call, by a xorshift generator with a fixed start, so separate
    // processes get identical bytes and can check byte i against block[i % 65536]. The start must
    // not be zero, since xorshift would then yield only zeros.
    static const std::vector<std::uint8_t> block = [] {
        std::vector<std::uint8_t> b(65536);
        std::uint32_t x = 2463534242u;
        for (auto& v : b)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return block;
}

namespace command
{
void encodeHeader(std::uint8_t command, std::uint64_t count, std::uint8_t* out)
{
    // Fills headerSize bytes at out, lowest count byte last: 258 puts 2 in out[8] and 1 in out[7],
    // the order decodeCount reads.
    out[0] = command;
    for (int i = 8; i >= 1; --i)
    {
        out[i] = static_cast<std::uint8_t>(count & 0xff);
        count >>= 8;
    }
}
} // namespace command

int Destination::listenLoopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0 when bound; getsockname then overwrites it with the port the kernel
    // chose.
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("destination listen: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return fd;
}

void Destination::serve(int listenFd, Kind kind)
{
    Figures figures;
    // Without a wake descriptor run has no normal way to return. The 0 leaves the source and
    // download kinds nothing to push, so this serves echo and commanded.
    Loop(listenFd, -1, kind, 0, figures).run();
}

Destination::Destination(Kind kind, std::uint64_t sourceBytes)
{
    // Listening begins before the thread starts, so clients can connect as soon as the constructor
    // returns.
    listener = listenLoopback(listenPort);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    worker = std::thread([this, kind, sourceBytes] {
        Loop(listener, wake, kind, sourceBytes, figures).run();
    });
}

Destination::~Destination()
{
    // An eventfd takes 8-byte writes. This one makes run return and the loop close its
    // connections; the join must come before the listener and wake descriptors are closed under
    // it.
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
    worker.join();
    ::close(listener);
    ::close(wake);
}
