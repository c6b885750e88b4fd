/*
 * Runs small TCP servers for tests: one thread accepts, and each connection gets a worker thread
 * that runs the handler on a Connection. The stopping flag is shared by all of them; waits are cut
 * into 50 ms polls so that the flag is noticed without closing a socket under a thread. Handlers
 * see an empty read or a failed write as the signal to return, which is what lets the destructor
 * join them.
 */
#include "support/LoopbackServer.hpp"

#include "support/Sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Asks the kernel for the bound port, the only way to learn it when port 0 was requested; a
// sockaddr_in6 has room for either family.
std::uint16_t localPort(int fd)
{
    sockaddr_in6 address{}; // the port sits where it does in sockaddr_in
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin6_port);
}

/// An IPv4 address, or an IPv6 one ("::1").
int boundSocket(const char* ip, std::uint16_t port)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip, &v6) == 1)
    {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = v6;
        address.sin6_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = kit::ipv4Address(ip, port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

/// Waits until fd is readable; false when the server is stopping.
bool waitReadable(int fd, const std::atomic<bool>& stopping)
{
    pollfd p{fd, POLLIN, 0};
    while (!stopping.load())
    {
        int ready = ::poll(&p, 1, 50);
        // Also true for a hang-up or a socket error, which the following recv then reports.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}
} // namespace

Bytes Connection::readSome()
{
    if (!waitReadable(fd, stopping))
        return {};
    std::uint8_t buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return {};
    return Bytes(buffer, buffer + got);
}

Bytes Connection::readToEnd(std::size_t limit)
{
    Bytes all;
    // The limit is checked between parts, so the result can exceed it by up to 65535 bytes.
    while (all.size() < limit)
    {
        Bytes part = readSome();
        if (part.empty())
            break;
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

bool Connection::write(const Bytes& data)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
        pollfd p{fd, POLLOUT, 0};
        if (stopping.load())
            return false;
        if (::poll(&p, 1, 50) <= 0)
            continue;
        // Writable may mean room for only part of the data; without MSG_DONTWAIT send could block
        // where the stopping flag is not seen. MSG_NOSIGNAL turns a closed peer into an error
        // instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

LoopbackServer::LoopbackServer(Handler handler, const char* address, std::uint16_t port)
    : handler(std::move(handler))
{
    listenFd = boundSocket(address, port);
    ::listen(listenFd, 512);
    boundPort = localPort(listenFd);
    // Started last, since the loop uses the listening socket at once.
    acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    // The order matters: once the acceptor is joined, workers and connections no longer grow and
    // can be walked without a lock. Descriptors are closed after the workers finish, so none is
    // reused under a running handler. A handler blocked outside its Connection would hold up the
    // destructor.
    stopping = true;
    acceptor.join();
    for (auto& worker : workers)
        worker.join();
    for (int fd : connections)
        ::close(fd);
    ::close(listenFd);
}

void LoopbackServer::acceptLoop()
{
    while (waitReadable(listenFd, stopping))
    {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++acceptedCount;
        connections.push_back(fd);
        workers.emplace_back([this, fd] {
            Connection connection(fd, stopping);
            handler(connection);
            // Ends the peer's view of the connection; the descriptor itself
            // is closed with the server.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

LoopbackServer::Handler LoopbackServer::echo()
{
    return [](Connection& c) {
        for (Bytes part = c.readSome(); !part.empty(); part = c.readSome())
            if (!c.write(part))
                return;
    };
}

LoopbackServer::Handler LoopbackServer::closeAtOnce()
{
    return [](Connection&) {};
}

LoopbackServer::Handler LoopbackServer::sendThenWait(Bytes data)
{
    // What the peer sends is thrown away; reading just keeps the connection open until the peer
    // closes, the server stops or the default limit is reached.
    return [data = std::move(data)](Connection& c) {
        if (c.write(data))
            c.readToEnd();
    };
}

LoopbackServer::Handler LoopbackServer::collectInto(Collected& sink)
{
    // The sink is held by reference and must outlive the server. The lock is taken per part, so
    // snapshot() can look in while data still arrives.
    return [&sink](Connection& c) {
        for (Bytes part = c.readSome(); !part.empty(); part = c.readSome())
        {
            std::lock_guard lock(sink.mutex);
            sink.data.insert(sink.data.end(), part.begin(), part.end());
        }
    };
}

RefusingPort::RefusingPort()
{
    // Keeping the socket bound reserves the port, so no other listener can turn up on it during
    // the test.
    fd = boundSocket("127.0.0.1", 0);
    boundPort = localPort(fd);
}

RefusingPort::~RefusingPort()
{
    ::close(fd);
}
