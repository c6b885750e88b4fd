/*
 * Forks a child process that runs the load servers, leaving the parent with only its pid and
 * ports. start() opens the listening sockets before the fork, so the child inherits them and the
 * parent can return the ports at once. In the child, the main thread runs the plain server, and an
 * optional detached thread accepts TLS connections and hands each to a thread of its own. stop()
 * kills and reaps the child, which ends all those threads too.
 */
#include "Servers.hpp"

#include "support/Sockets.hpp"

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace servers
{
namespace
{
// Reads errno, so call it directly after the failing call. _Exit skips the exit handlers and stdio
// buffers that a forked child shares with its parent.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "load servers: %s: %s\n", what, std::strerror(errno));
    std::_Exit(2);
}

// Big-endian, and p must have eight readable bytes: seven bytes making 1 followed by 0x02 give
// 258.
std::uint64_t decodeCount(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

/// The direct TLS server: one blocking thread per connection, the same
/// commands as the plain server, over TLS.
void serveTls(SSL_CTX* context, int fd)
{
    kit::setTimeouts(fd, std::chrono::seconds(60));
    // The session tickets sent after the handshake would otherwise hold the
    // first answer back until the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::array<std::uint8_t, command::headerSize> header;
    if (SSL_accept(ssl) == 1 && kit::readExact(ssl, header.data(), header.size()))
    {
        std::uint64_t count = decodeCount(header.data() + 1);
        std::vector<std::uint8_t> buffer(65536);
        if (header[0] == command::source)
        {
            while (count > 0)
            {
                // 16 KiB: one full TLS record per write.
                std::size_t chunk = std::min<std::uint64_t>(count, 16384);
                // Each write starts again at the head of the block, so the block needs at least
                // 16384 bytes. A count of 40000 goes out as 16384, 16384 and 7232.
                if (!kit::writeAll(ssl, sourceBlock().data(), chunk))
                    break;
                count -= chunk;
            }
            SSL_read(ssl, buffer.data(), 1); // until the client closes
        }
        else if (header[0] == command::sink)
        {
            while (count > 0)
            {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                    break;
                // Clamped so that surplus data cannot wrap the unsigned count: 100 left and 300
                // read gives 0.
                count -= std::min<std::uint64_t>(count, static_cast<std::uint64_t>(n));
            }
            if (count == 0 && kit::writeAll(ssl, &command::sinkDone, 1))
                SSL_read(ssl, buffer.data(), 1);
        }
        else if (header[0] == command::echo)
        {
            for (;;)
            {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 || !kit::writeAll(ssl, buffer.data(), static_cast<std::size_t>(n)))
                    break;
            }
        }
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    SSL_free(ssl);
    ::close(fd);
}

void runTlsServer(int listenFd, const std::string& certificate, const std::string& privateKey)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, privateKey.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        // OpenSSL reports through its own error queue, not errno, hence no die() here.
        ERR_print_errors_fp(stderr);
        std::_Exit(2);
    }
    for (;;)
    {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            // These two concern a single attempt; any other error ends the whole child, plain
            // server included.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die("accept");
        }
        std::thread(serveTls, context, fd).detach();
    }
}
} // namespace

Servers start(const std::string& certificate, const std::string& privateKey)
{
    Servers servers;
    int plainFd = Destination::listenLoopback(servers.plainPort);
    int tlsFd = -1;
    if (!certificate.empty())
    {
        // The direct TLS server accepts on a blocking thread.
        tlsFd = Destination::listenLoopback(servers.tlsPort);
        ::fcntl(tlsFd, F_SETFL, ::fcntl(tlsFd, F_GETFL) & ~O_NONBLOCK);
    }
    pid_t parent = ::getpid();
    servers.pid = ::fork();
    if (servers.pid < 0)
        die("fork");
    if (servers.pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent)
            std::_Exit(0);
        std::signal(SIGPIPE, SIG_IGN);
        // Started after the fork, because fork carries over only the calling thread.
        if (tlsFd >= 0)
            std::thread(runTlsServer, tlsFd, certificate, privateKey).detach();
        Destination::serve(plainFd, Destination::Kind::commanded);
        std::_Exit(0);
    }
    ::close(plainFd);
    if (tlsFd >= 0)
        ::close(tlsFd);
    return servers;
}

void stop(const Servers& servers)
{
    // kill() with -1 or 0 would signal many processes rather than one child.
    if (servers.pid <= 0)
        return;
    ::kill(servers.pid, SIGKILL);
    ::waitpid(servers.pid, nullptr, 0);
}
} // namespace servers
