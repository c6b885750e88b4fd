/*
 * Wraps one blocking socket, opened in the constructor and closed in the destructor, with
 * connect() running the SOCKS5 handshake on top of send() and read().
 */
#include "support/PlainClient.hpp"

#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

PlainClient::PlainClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : fd(kit::connectTcp(kit::ipv4Address("127.0.0.1", port)))
{
    if (fd >= 0)
        kit::setTimeouts(fd, timeout);
}

PlainClient::~PlainClient()
{
    if (fd >= 0)
        ::close(fd);
}

bool PlainClient::send(const Bytes& data)
{
    return kit::sendAll(fd, data.data(), data.size());
}

PlainClient::Bytes PlainClient::read(std::size_t n)
{
    Bytes out(n);
    std::size_t got = 0;
    while (got < n)
    {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

bool PlainClient::ended()
{
    std::uint8_t byte = 0;
    // Takes a byte off the stream if one is there; a timeout counts as not ended.
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

PlainClient::Bytes PlainClient::connect(const Bytes& request)
{
    if (!send(socks5client::greeting(0x00)) || read(2) != Bytes{0x05, 0x00} || !send(request))
        return {};
    // An IPv4 request has 4 + 4 + 2 = 10 bytes, as does a reply carrying an IPv4 address. A
    // shorter reply keeps read() waiting for the end or the time limit.
    return read(request.size());
}
