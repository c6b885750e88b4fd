#include "net/PreTls.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/socket.h>

namespace pretls
{
namespace
{
/// The peer has ended its sending, or the connection has failed.
bool ended(int fd)
{
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    int ready;
    do
        ready = ::poll(&state, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready != 0 && (ready < 0 || (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

std::string systemError()
{
    return error_code(errno, boost::system::system_category()).message();
}
} // namespace

Progress takeProxyHeader(int fd, ProxyHeaderDecoder& decoder, std::string& why)
{
    std::array<std::uint8_t, 512> peeked;
    for (;;)
    {
        const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return why = systemError(), Progress::failed;
        if (got == 0)
            return why = "the connection ended before the header did", Progress::failed;
        if (got < 0)
            return Progress::incomplete;
        const std::size_t taken = decoder.feed(std::span(peeked.data(), static_cast<std::size_t>(got)));
        if (decoder.status() == ProxyHeaderDecoder::Status::invalid)
            return why = decoder.error(), Progress::failed;
        // Those bytes are in the socket's buffer: this read takes them at once.
        if (::recv(fd, peeked.data(), taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken))
            return why = systemError(), Progress::failed;
        if (decoder.status() == ProxyHeaderDecoder::Status::complete)
            return Progress::complete;
        if (static_cast<std::size_t>(got) < peeked.size())
            return Progress::incomplete; // all there was: wait for more
    }
}

std::optional<std::uint8_t> peekFirstByte(int fd, bool& wait)
{
    std::uint8_t first = 0;
    ssize_t peeked;
    do
        peeked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    while (peeked < 0 && errno == EINTR);
    wait = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (peeked != 1)
        return std::nullopt;
    return first;
}

void discardArrived(int fd)
{
    thread_local std::array<std::uint8_t, 16 * 1024> sink;
    for (int read = 0; read < 16; ++read)
    {
        ssize_t got;
        do
            got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return;
    }
}

clienthello::Peek peekClientHello(int fd, std::size_t& seen, bool& wait)
{
    // Looked at afresh each time: the socket keeps the bytes, not the session.
    thread_local std::array<std::uint8_t, clienthello::maxPeekSize> peeked;
    ssize_t got;
    do
        got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    wait = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    clienthello::Peek result{clienthello::Status::other, {}};
    if (wait)
        return clienthello::Peek{};
    if (got > 0 && static_cast<std::size_t>(got) != seen)
    {
        seen = static_cast<std::size_t>(got);
        result = clienthello::peek(std::span(peeked.data(), seen));
        wait = result.status == clienthello::Status::incomplete;
    }
    else if (got > 0 && !ended(fd))
    {
        // Woken with nothing new (the event loop may report readiness it
        // saw earlier): the connection goes on, and so does the wait.
        wait = true;
        return clienthello::Peek{};
    }
    // The bytes stay, so the socket stays readable: it is to wake the wait
    // only once more have come (or the connection ended), and then as usual.
    const int lowWater = wait ? static_cast<int>(seen + 1) : 1;
    if (seen != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    return result;
}
} // namespace pretls
