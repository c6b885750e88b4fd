/*
 * Serves loopback TCP connections from one worker thread per Destination, which either echoes its
 * input or pushes a repeating block until a byte count is reached. The constructor opens the
 * listener, the epoll set and a wake-up eventfd, then starts run(). That loop accepts clients,
 * keeps a Connection for each and moves bytes whenever epoll reports a change. The connection
 * table belongs to the worker alone, while callers read its progress through atomic counters.
 */
#include "Destinations.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace storm
{
namespace
{
constexpr std::size_t bufferSize = 16384;

struct Connection
{
    int fd = -1;
    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t pushed = 0;
};

} // namespace

const std::vector<std::uint8_t>& sourceBlock()
{
    static const std::vector<std::uint8_t> block = [] {
        std::vector<std::uint8_t> b(65536);
        std::uint32_t x = 2463534242u;
        for (auto& v : b)
        {
            // A xorshift step: a nonzero state never becomes zero, so the fixed seed gives the
            // same varied bytes in every run.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return block;
}

Destination::Destination(Kind kind, std::uint64_t sourceBytes) : kind(kind), sourceBytes(sourceBytes)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0 for bind, so the kernel picks a free one; getsockname then overwrites
    // `address` with the port really bound.
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("destination listen: ") + std::strerror(errno));
    listenPort = ntohs(address.sin_port);
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.events = EPOLLIN;
    event.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    // Started last, because run() reads the descriptors set above without a lock.
    worker = std::thread([this] { run(); });
}

Destination::~Destination()
{
    std::uint64_t one = 1;
    // Makes the eventfd readable, which ends an epoll_wait that has no time-out. The join must
    // come before the closes, as the worker uses all three descriptors until it returns.
    [[maybe_unused]] auto ignored = write(wake, &one, sizeof one);
    worker.join();
    close(listener);
    close(epoll);
    close(wake);
}

void Destination::run()
{
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    const auto& block = sourceBlock();
    // Destroys the Connection, so no reference to it may be used afterwards; closing the
    // descriptor also takes it out of the epoll set.
    auto drop = [&](int fd) {
        connections.erase(fd);
        close(fd);
        --openCount;
    };
    // Moves as many bytes as the socket takes now; edge-triggered, so every
    // call goes on until the kernel says "would block".
    auto serve = [&](Connection& c) -> bool {
        if (kind == Kind::source || kind == Kind::download)
        {
            std::uint8_t sink[4096];
            ssize_t got;
            // Input is drained even though it is ignored. A source goes on pushing after the
            // client's end of stream; only a download treats that as the end.
            while ((got = recv(c.fd, sink, sizeof sink, 0)) > 0)
            {
            }
            if (got == 0 && kind == Kind::download)
                return false; // the client is done: close
            while (c.pushed < sourceBytes)
            {
                // Continues in the block where the last send stopped: with 70000 of 100000 bytes
                // pushed, the offset is 4464 and the size min(61072, 30000) = 30000.
                std::size_t offset = c.pushed % block.size();
                std::size_t size = std::min<std::uint64_t>(block.size() - offset, sourceBytes - c.pushed);
                ssize_t n = send(c.fd, block.data() + offset, size, MSG_NOSIGNAL);
                if (n > 0)
                {
                    c.pushed += static_cast<std::uint64_t>(n);
                    written += static_cast<std::uint64_t>(n);
                    continue;
                }
                // A full socket keeps the connection, and the next EPOLLOUT edge resumes from
                // `pushed`; any other failure drops it.
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
            // All pushed: a source closes, a download waits for the client.
            return kind == Kind::download;
        }
        for (;;)
        {
            // Pending bytes go out before more are read, so a client that stops reading holds back
            // at most one buffer here.
            if (c.end > c.start)
            {
                ssize_t n = send(c.fd, c.buffer.data() + c.start, c.end - c.start, MSG_NOSIGNAL);
                if (n > 0)
                {
                    c.start += static_cast<std::size_t>(n);
                    written += static_cast<std::uint64_t>(n);
                    continue;
                }
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
            c.start = c.end = 0;
            if (c.buffer.empty())
                c.buffer.resize(bufferSize);
            ssize_t n = recv(c.fd, c.buffer.data(), c.buffer.size(), 0);
            if (n > 0)
            {
                c.end = static_cast<std::size_t>(n);
                continue;
            }
            // Reached only with an empty buffer, so at the client's end of stream everything
            // received has already been handed to the socket.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    };

    std::vector<epoll_event> events(256);
    for (;;)
    {
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < ready; ++i)
        {
            int fd = events[i].data.fd;
            if (fd == wake)
            {
                for (auto& [cfd, c] : connections)
                    close(cfd);
                return;
            }
            if (fd == listener)
            {
                for (;;)
                {
                    int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (accepted < 0)
                        break;
                    ++acceptedCount;
                    ++openCount;
                    auto c = std::make_unique<Connection>();
                    c->fd = accepted;
                    epoll_event event{};
                    // Both directions are registered once and for good; edge triggering keeps an
                    // idle, writable socket from waking the loop constantly.
                    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    event.data.fd = accepted;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &event);
                    Connection& ref = *c;
                    connections.emplace(accepted, std::move(c));
                    // `ref` stays valid after the move, since the map takes over the pointer and
                    // the Connection itself stays in place. Serving at once lets a source start
                    // without waiting for an event.
                    if (!serve(ref))
                        drop(accepted);
                }
                continue;
            }
            auto found = connections.find(fd);
            if (found == connections.end())
                continue;
            if (!serve(*found->second) || (events[i].events & (EPOLLERR | EPOLLHUP)))
                drop(fd);
        }
    }
}
} // namespace storm
