/*
 * Opens, tunes and closes the raw sockets under the test clients, and holds the OpenSSL client
 * contexts they use. connectTcp bounds a connect by a deadline and hands back a blocking
 * descriptor, which the caller then owns and must close. The transfer loops rely on that blocking
 * mode, so setTimeouts is what keeps a silent peer from holding them up. Failures come back as -1
 * or false, with no exception thrown here.
 */
#include "support/Sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kit
{
sockaddr_in ipv4Address(const std::string& host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

int connectTcp(const sockaddr_in& to, const sockaddr_in* from, std::chrono::milliseconds timeout)
{
    // The TLS library writes with send(2) without MSG_NOSIGNAL: a client
    // whose proxy has closed must see a failed write, not die of SIGPIPE.
    static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    // Starts non-blocking so that connect() returns at once and poll() can enforce the deadline.
    // The flag is taken off again just before the descriptor is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    auto failed = [fd] {
        ::close(fd);
        return -1;
    };
    if (from != nullptr)
    {
        // Let connect() pick the port, so each source address has the whole
        // ephemeral range for itself.
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0)
            return failed();
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    {
        if (errno != EINPROGRESS)
            return failed();
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return failed();
        // POLLOUT shows up for a refused connection as well as a successful one, and SO_ERROR
        // tells them apart.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return failed();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void setTimeouts(int fd, std::chrono::milliseconds timeout)
{
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
    // would mean no limit at all to the kernel.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void resetOnClose(int fd)
{
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool readExact(SSL* ssl, void* data, std::size_t size)
{
    auto p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    while (size > 0)
    {
        // A call may deliver fewer bytes than asked for, such as one record's worth, so the
        // pointer and the remainder move by what arrived.
        if (SSL_read_ex(ssl, p, size, &got) != 1)
            return false;
        p += got;
        size -= got;
    }
    return true;
}

bool writeAll(SSL* ssl, const void* data, std::size_t size)
{
    auto p = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    while (size > 0)
    {
        if (SSL_write_ex(ssl, p, size, &sent) != 1)
            return false;
        p += sent;
        size -= sent;
    }
    return true;
}

bool sendAll(int fd, const void* data, std::size_t size)
{
    auto p = static_cast<const std::uint8_t*>(data);
    while (size > 0)
    {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool endedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    // A readable byte means the peer still counts as connected, even if an end of stream is queued
    // behind it.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

SSL_CTX* newClientContext()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

SSL_CTX* clientContext()
{
    // Built on first use, once even with several threads, and kept until the process ends. Callers
    // must not free it.
    static SSL_CTX* context = [] {
        SSL_CTX* created = newClientContext();
        SSL_CTX_set_mode(created, SSL_MODE_RELEASE_BUFFERS);
        return created;
    }();
    return context;
}
} // namespace kit
