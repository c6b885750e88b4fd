/*
 * Runs the loopback end points of the load test in a forked child process. The parent binds and
 * listens first, so it knows the ports before the fork, and the child then serves them until it is
 * killed or its parent is gone. Plain connections share one thread and an epoll loop, where each
 * connection's state records how far its header, its count and its unsent bytes have got. TLS
 * connections each get a blocking thread that follows the same commands in straight-line code.
 * Both read the header that encodeHeader writes on the client side.
 */
#include "Destinations.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace destination
{
namespace
{
// Leaves through _Exit, so a forked child neither flushes stdio buffers copied from its parent nor
// runs the parent's exit handlers. It prints errno, so call it straight after the failing system
// call.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "destinations: %s: %s\n", what, std::strerror(errno));
    std::_Exit(2);
}

// Reads 8 bytes, highest first, the reverse of encodeHeader. With p[5] = 1 and the rest 0, the 1
// is shifted twice more by 8 bits, which gives 65536.
std::uint64_t decodeCount(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Binds to port 0 so that the kernel picks a free port, then reports that port in host byte order.
// The caller owns the returned descriptor, which is still blocking.
int listenLoopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        die("bind");
    if (::listen(fd, 4096) != 0)
        die("listen");
    // bind left the chosen port in the kernel only; getsockname brings it back into address.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The bytes a source sends; their value does not matter.
std::array<std::uint8_t, 65536> sourceBytes{};

/// One connection of the plain server, driven by level-triggered epoll.
struct PlainConnection
{
    int fd = -1;
    std::array<std::uint8_t, headerSize> header{};
    // Bytes of the header received so far; command and remaining mean nothing until it reaches
    // headerSize.
    std::size_t headerRead = 0;
    std::uint8_t command = 0;
    // For a source the bytes still to send, for a sink the bytes still to read; echo does not use
    // it.
    std::uint64_t remaining = 0;
    std::vector<std::uint8_t> pending; // echo bytes or the sink's answer not yet sent
    std::size_t pendingOffset = 0;
    // True while epoll watches this socket for EPOLLOUT alone. It must change together with each
    // watch call, or the connection waits for the wrong event.
    bool wantWrite = false;
};

// Single-threaded, so the connection states need no lock. No call on a connection may block, since
// that would hold up all the others.
class PlainServer
{
public:
    explicit PlainServer(int listenFd) : listenFd(listenFd)
    {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0)
            die("epoll_create1");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listenFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    }

    void run()
    {
        std::array<epoll_event, 256> events;
        for (;;)
        {
            // The one-second limit makes the parent check below run even when no socket has
            // anything to report.
            int count = ::epoll_wait(epollFd, events.data(), events.size(), 1000);
            if (count < 0 && errno != EINTR)
                die("epoll_wait");
            // An orphan is handed to process 1. This backs up the death signal that start asks
            // for.
            if (::getppid() == 1)
                std::_Exit(0); // the load client is gone
            for (int i = 0; i < count; ++i)
            {
                int fd = events[i].data.fd;
                if (fd == listenFd)
                    acceptAll();
                else
                    serve(fd, events[i].events);
            }
        }
    }

private:
    void acceptAll()
    {
        // Takes every waiting connection and stops at the first error, normally EAGAIN. This
        // relies on start having made listenFd non-blocking; otherwise the last accept4 would hang
        // the whole loop.
        for (;;)
        {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            PlainConnection connection;
            connection.fd = fd;
            connections.emplace(fd, std::move(connection));
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    void watch(int fd, std::uint32_t events, int op)
    {
        // EPOLL_CTL_MOD replaces the whole interest set, so asking for EPOLLOUT also stops the
        // reports of readable data.
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, op, fd, &event);
    }

    void close(int fd)
    {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // Destroys the PlainConnection, so no reference to it may be used after this call.
        connections.erase(fd);
    }

    void serve(int fd, std::uint32_t events)
    {
        auto found = connections.find(fd);
        if (found == connections.end())
            return;
        PlainConnection& c = found->second;
        // A hangup with data still readable goes on to step, whose recv takes what is left or sees
        // the end.
        if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN))
            return close(fd);
        if (!step(c))
            close(fd);
    }

    /// Advances one connection as far as its socket allows; false: close it.
    bool step(PlainConnection& c)
    {
        // Old output goes first. If the socket is still full afterwards, nothing more is read, so
        // a peer that does not read its echo holds at most one buffer here.
        if (!flushPending(c))
            return false;
        if (c.wantWrite)
            return true;
        if (c.headerRead < headerSize)
        {
            // Asks for no more than the rest of the header, so payload sent along with it stays in
            // the socket for the command's own reads. If 4 of the 9 bytes came first, this asks
            // for 5.
            ssize_t n = ::recv(c.fd, c.header.data() + c.headerRead, headerSize - c.headerRead, 0);
            if (n <= 0)
                return n < 0 && errno == EAGAIN;
            c.headerRead += static_cast<std::size_t>(n);
            if (c.headerRead < headerSize)
                return true;
            // The code goes straight on to the command instead of waiting for another event: a
            // source's client sends nothing more, so EPOLLIN would not come again to start it.
            c.command = c.header[0];
            c.remaining = decodeCount(c.header.data() + 1);
            if (c.command != source && c.command != sink && c.command != echo)
                return false;
        }
        if (c.command == source)
            return pumpSource(c);
        std::array<std::uint8_t, 65536> buffer;
        // At most 16 reads of 64 KiB, 1 MiB in all, so one fast upload cannot keep the loop from
        // the others. Level-triggered epoll reports the rest again.
        for (int rounds = 0; rounds < 16; ++rounds)
        {
            ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN;
            if (c.command == echo)
            {
                // Nothing is lost by overwriting pending, because flushPending has emptied it
                // before any read.
                c.pending.assign(buffer.data(), buffer.data() + n);
                c.pendingOffset = 0;
                return flushPending(c);
            }
            // sink
            auto got = static_cast<std::uint64_t>(n);
            // Once the count is used up, further bytes are read and dropped, and the answer is not
            // sent twice.
            if (c.remaining > 0)
            {
                // The smaller value keeps the unsigned count from wrapping: with 1000 left and
                // 1500 read it ends at 0.
                c.remaining -= std::min(got, c.remaining);
                if (c.remaining == 0)
                {
                    c.pending.assign(1, sinkDone);
                    c.pendingOffset = 0;
                    return flushPending(c);
                }
            }
        }
        return true;
    }

    bool pumpSource(PlainConnection& c)
    {
        while (c.remaining > 0)
        {
            std::size_t chunk = std::min<std::uint64_t>(c.remaining, sourceBytes.size());
            // A short send is normal; remaining drops by what the socket took, so a later call
            // resumes at the right count.
            ssize_t n = ::send(c.fd, sourceBytes.data(), chunk, MSG_NOSIGNAL);
            if (n < 0)
            {
                if (errno != EAGAIN)
                    return false;
                // The interest is changed on the first full socket only; later calls that find it
                // full again save the system call.
                if (!c.wantWrite)
                    watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
                c.wantWrite = true;
                return true;
            }
            c.remaining -= static_cast<std::uint64_t>(n);
        }
        // Back to EPOLLIN, since the peer's close shows up as a readable socket.
        if (c.wantWrite)
            watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
        c.wantWrite = false;
        // Everything sent: wait for the peer's close (a read of 0).
        char drain[512];
        for (;;)
        {
            ssize_t n = ::recv(c.fd, drain, sizeof drain, 0);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN;
        }
    }

    /// Sends what is pending; switches the interest to writing while the
    /// socket is full, and back to reading once it has all gone.
    bool flushPending(PlainConnection& c)
    {
        // A source keeps its backlog in remaining, not in pending, so its wake-up for writing is
        // handled by pumpSource.
        if (c.command == source && c.wantWrite)
            return pumpSource(c);
        while (c.pendingOffset < c.pending.size())
        {
            ssize_t n = ::send(c.fd, c.pending.data() + c.pendingOffset,
                               c.pending.size() - c.pendingOffset, MSG_NOSIGNAL);
            if (n < 0)
            {
                if (errno != EAGAIN)
                    return false;
                if (!c.wantWrite)
                    watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
                c.wantWrite = true;
                return true;
            }
            c.pendingOffset += static_cast<std::size_t>(n);
        }
        c.pending.clear();
        c.pendingOffset = 0;
        if (c.wantWrite)
            watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
        c.wantWrite = false;
        return true;
    }

    int listenFd;
    int epollFd;
    // Keyed by descriptor, the one thing an epoll event carries here.
    std::unordered_map<int, PlainConnection> connections;
};

/// Runs a partial OpenSSL read or write until all bytes have moved.
template <typename Byte, typename Step>
bool sslLoop(SSL* ssl, Byte* data, std::size_t size, Step step)
{
    while (size > 0)
    {
        // The cap of 1 MiB per call keeps the size within OpenSSL's int argument.
        int n = step(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        // The sockets are blocking, so a result of 0 or less means an end, an error or an expired
        // socket timeout, and is not retried.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sslReadExact(SSL* ssl, std::uint8_t* data, std::size_t size)
{
    return sslLoop(ssl, data, size, SSL_read);
}

bool sslWriteAll(SSL* ssl, const std::uint8_t* data, std::size_t size)
{
    return sslLoop(ssl, data, size, SSL_write);
}

/// The direct TLS server: one blocking thread per connection, the same
/// commands as the plain server, over TLS.
void serveTls(SSL_CTX* context, int fd)
{
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The session tickets sent after the handshake would otherwise hold the
    // first answer back until the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::array<std::uint8_t, headerSize> header;
    // The blocking handshake runs in the connection's own thread, so a slow client does not delay
    // the accept loop.
    if (SSL_accept(ssl) == 1 && sslReadExact(ssl, header.data(), header.size()))
    {
        std::uint64_t count = decodeCount(header.data() + 1);
        std::vector<std::uint8_t> buffer(65536);
        if (header[0] == source)
        {
            while (count > 0)
            {
                // 16 KiB: one full TLS record per write.
                std::size_t chunk = std::min<std::uint64_t>(count, 16384);
                if (!sslWriteAll(ssl, sourceBytes.data(), chunk))
                    break;
                count -= chunk;
            }
            SSL_read(ssl, buffer.data(), 1); // until the client closes
        }
        else if (header[0] == sink)
        {
            while (count > 0)
            {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                    break;
                count -= std::min<std::uint64_t>(count, static_cast<std::uint64_t>(n));
            }
            // The answer goes out only if the whole count arrived; the read after it waits for the
            // client to close first.
            if (count == 0 && sslWriteAll(ssl, &sinkDone, 1))
                SSL_read(ssl, buffer.data(), 1);
        }
        else if (header[0] == echo)
        {
            for (;;)
            {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 || !sslWriteAll(ssl, buffer.data(), static_cast<std::size_t>(n)))
                    break;
            }
        }
    }
    // SSL_free does not close a descriptor given with SSL_set_fd, so the close that follows is
    // needed.
    SSL_free(ssl);
    ::close(fd);
}

void runTlsServer(int listenFd, const std::string& certificate, const std::string& privateKey)
{
    // One context serves all connection threads and lives as long as the process.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, privateKey.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        ERR_print_errors_fp(stderr);
        std::_Exit(2);
    }
    for (;;)
    {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            // A signal, or a client that left before it was accepted, does not end the server.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die("accept");
        }
        std::thread(serveTls, context, fd).detach();
    }
}
} // namespace

// out needs room for 9 bytes. The lowest byte of count lands in out[8]: 65536 sets out[6] to 1 and
// the other count bytes to 0.
void encodeHeader(std::uint8_t command, std::uint64_t count, std::uint8_t* out)
{
    out[0] = command;
    for (int i = 8; i >= 1; --i)
    {
        out[i] = static_cast<std::uint8_t>(count & 0xff);
        count >>= 8;
    }
}

Servers start(const std::string& certificate, const std::string& privateKey)
{
    Servers servers;
    // Listening before the fork lets clients connect at once: the kernel queues them until the
    // child accepts.
    int plainFd = listenLoopback(servers.plainPort);
    int tlsFd = -1;
    if (!certificate.empty())
        tlsFd = listenLoopback(servers.tlsPort);
    // Taken before the fork, so the child can tell whether its parent died before prctl took
    // effect; no signal would come for that death.
    pid_t parent = ::getpid();
    servers.pid = ::fork();
    if (servers.pid < 0)
        die("fork");
    if (servers.pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            std::_Exit(0);
        // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has gone would
        // otherwise kill the server.
        std::signal(SIGPIPE, SIG_IGN);
        if (tlsFd >= 0)
            std::thread(runTlsServer, tlsFd, certificate, privateKey).detach();
        ::fcntl(plainFd, F_SETFL, ::fcntl(plainFd, F_GETFL) | O_NONBLOCK);
        PlainServer(plainFd).run();
        std::_Exit(0);
    }
    ::close(plainFd);
    // The child has its own copies. Were the parent to keep these open, the ports would go on
    // listening after the child's end.
    if (tlsFd >= 0)
        ::close(tlsFd);
    return servers;
}

void stop(const Servers& servers)
{
    // The check matters because kill treats 0 as the caller's process group and -1 as every
    // process it may signal.
    if (servers.pid <= 0)
        return;
    ::kill(servers.pid, SIGKILL);
    ::waitpid(servers.pid, nullptr, 0);
}
} // namespace destination
