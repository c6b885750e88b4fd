/*
 * Opens TCP connections, sends a request as given and collects the answer as text. exchange()
 * chains connectTo(), sendAll(), readToEnd() and parse(), and yields a Reply only if the server
 * ended the connection, while fetch() hands back the raw bytes however the reading stopped.
 * Descriptors from connectTo() and connectFrom() belong to the caller, whereas exchange() and
 * fetch() close their own.
 */
#include "support/HttpClient.hpp"

#include "support/Sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http
{
std::string Reply::header(const std::string& name) const
{
    // Case matters here: parse() stores field names just as the server spelled them.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

int connectTo(std::uint16_t port, std::chrono::seconds timeout)
{
    const sockaddr_in to = kit::ipv4Address("127.0.0.1", port);
    const int fd = kit::connectTcp(to);
    if (fd >= 0)
        kit::setTimeouts(fd, timeout);
    return fd;
}

int connectFrom(const std::string& from, const std::string& to, std::uint16_t port, std::chrono::seconds timeout)
{
    sockaddr_storage source{}, target{};
    socklen_t length = 0;
    // A colon in the source picks IPv6 for both ends; a target of the other family fails in
    // inet_pton, before any socket is opened.
    if (from.find(':') == std::string::npos)
    {
        auto& s4 = reinterpret_cast<sockaddr_in&>(source);
        auto& t4 = reinterpret_cast<sockaddr_in&>(target);
        // The source port stays zero, so bind() fixes the address and leaves the port to the
        // system.
        s4.sin_family = t4.sin_family = AF_INET;
        t4.sin_port = htons(port);
        if (::inet_pton(AF_INET, from.c_str(), &s4.sin_addr) != 1 || ::inet_pton(AF_INET, to.c_str(), &t4.sin_addr) != 1)
            return -1;
        length = sizeof(sockaddr_in);
    }
    else
    {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(source);
        auto& t6 = reinterpret_cast<sockaddr_in6&>(target);
        s6.sin6_family = t6.sin6_family = AF_INET6;
        t6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, from.c_str(), &s6.sin6_addr) != 1 ||
            ::inet_pton(AF_INET6, to.c_str(), &t6.sin6_addr) != 1)
            return -1;
        length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(source.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    kit::setTimeouts(fd, timeout);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), length) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data)
{
    return kit::sendAll(fd, data.data(), data.size());
}

bool readToEnd(int fd, std::string& data)
{
    char chunk[4096];
    // The size is tested before each read, so data may pass 1 MiB by up to 4095 bytes. Reaching
    // the limit returns false, just like a timeout.
    while (data.size() < (1u << 20))
    {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0)
            return true;
        // A reset counts as an end, since a server closing with unread input can cause one; what
        // arrived before it stays in data.
        if (n < 0)
            return errno == ECONNRESET;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

Reply parse(std::string raw)
{
    Reply reply;
    reply.raw = std::move(raw);
    const std::size_t headEnd = reply.raw.find("\r\n\r\n");
    if (reply.raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        return reply;
    // "HTTP/1.1 " has 9 characters, so atoi starts at the code and stops at the next blank:
    // "HTTP/1.1 200 OK" gives 200.
    reply.status = std::atoi(reply.raw.c_str() + 9);
    std::size_t at = reply.raw.find("\r\n") + 2;
    // In "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the first field starts at 17 and headEnd is 21. The
    // line ends at 21, which moves at to 23 and stops the loop; the body starts at 25. A repeated
    // field keeps its last value.
    while (at < headEnd)
    {
        const std::size_t end = reply.raw.find("\r\n", at);
        const std::string line = reply.raw.substr(at, end - at);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
        at = end + 2;
    }
    reply.body = reply.raw.substr(headEnd + 4);
    return reply;
}

Reply exchange(std::uint16_t port, const std::string& request, bool halfClose)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return {};
    std::string raw;
    const bool sent = sendAll(fd, request);
    if (sent && halfClose)
        ::shutdown(fd, SHUT_WR);
    // Read even after a failed send, because the server may have answered and closed before taking
    // the whole request.
    const bool ended = readToEnd(fd, raw);
    ::close(fd);
    if (!ended)
        return {};
    return parse(std::move(raw));
}

std::string fetch(const sockaddr_in& to, const std::string& request, std::chrono::milliseconds wait)
{
    const int fd = kit::connectTcp(to, nullptr, wait);
    if (fd < 0)
        return "";
    kit::setTimeouts(fd, wait);
    std::string reply;
    if (kit::sendAll(fd, request.data(), request.size()))
    {
        char chunk[4096];
        for (ssize_t n; reply.size() < (1u << 20) && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

std::string getRequest(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}
} // namespace http
