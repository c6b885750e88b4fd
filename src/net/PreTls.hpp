#pragma once

// What a server reads off a connection before its TLS handshake: the PROXY
// header a load balancer puts first, a look at the first byte, and one at
// the ClientHello's server name. All leave every byte after them on the
// socket, where the TLS stream (or the server the connection is passed to)
// reads it.

#include "common/Net.hpp"
#include "net/ClientHello.hpp"
#include "net/ProxyHeader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pretls
{
/// What one look at the socket came to.
enum class Progress
{
    complete,   ///< the header is read
    incomplete, ///< all that has arrived is taken: wait for more
    failed,     ///< `why` says why: the connection is to be closed
};

/// Takes what has arrived of a PROXY header off the socket `fd`: the bytes
/// are peeked, and only those the decoder took are then read, so whatever
/// follows the header in the same segment stays on the socket.
Progress takeProxyHeader(int fd, ProxyHeaderDecoder& decoder, std::string& why);

/// Reads a PROXY header off `socket` into `decoder`, waiting for the
/// socket as long as it takes (a time limit ends it by closing the socket).
/// `handler` gets nothing when the header is complete, else the reason it
/// is refused.
template <typename Socket, typename Handler>
void asyncReadProxyHeader(Socket& socket, ProxyHeaderDecoder& decoder, Handler handler)
{
    std::string why;
    switch (takeProxyHeader(socket.native_handle(), decoder, why))
    {
    case Progress::complete:
        return handler(std::optional<std::string>());
    case Progress::failed:
        return handler(std::optional<std::string>(std::move(why)));
    case Progress::incomplete:
        break;
    }
    socket.async_wait(Socket::wait_read,
                      [&socket, &decoder, handler = std::move(handler)](const error_code& ec) mutable {
                          if (ec)
                              return handler(std::optional<std::string>(ec.message()));
                          asyncReadProxyHeader(socket, decoder, std::move(handler));
                      });
}

/// The first byte the peer sent, if it is there now; nothing when it has
/// not arrived, or the connection ended or failed before it.
std::optional<std::uint8_t> peekFirstByte(int fd, bool& wait);

/// Waits for the peer's first byte and gives it to `handler` without taking
/// it off the socket; nothing when the connection ended or failed before it
/// (the handshake that follows finds out why).
template <typename Socket, typename Handler>
void asyncPeekFirstByte(Socket& socket, Handler handler)
{
    bool wait = false;
    const auto first = peekFirstByte(socket.native_handle(), wait);
    if (!wait)
        return handler(first);
    socket.async_wait(Socket::wait_read, [&socket, handler = std::move(handler)](const error_code& ec) mutable {
        bool stillWaiting = false;
        handler(ec ? std::nullopt : peekFirstByte(socket.native_handle(), stillWaiting));
    });
}

/// Takes what has arrived on the socket `fd` off it and drops it, without
/// waiting (a few hundred KiB at most). A socket closed with bytes unread
/// ends its connection with a reset; one closed after this ends it in order.
void discardArrived(int fd);

/// Looks at what has arrived of the ClientHello on the socket `fd`, leaving
/// it there. `seen` is how many bytes the last look found, and becomes how
/// many this one did. A look that finds no more bytes than the last asks the
/// socket whether its peer has ended (then what is there is all there will
/// be) and otherwise waits on.
clienthello::Peek peekClientHello(int fd, std::size_t& seen, bool& wait);

/// Waits until the ClientHello has arrived (or what arrives cannot be one)
/// and gives its server name to `handler`: empty when it names none, is not
/// a ClientHello, or the connection ended first (the handshake that follows
/// finds out why). Nothing is taken off the socket. A time limit ends the
/// wait by closing the socket.
template <typename Socket, typename Handler>
void asyncPeekClientHello(Socket& socket, std::size_t seen, Handler handler)
{
    bool wait = false;
    clienthello::Peek peeked = peekClientHello(socket.native_handle(), seen, wait);
    if (!wait)
        return handler(std::move(peeked.name));
    socket.async_wait(Socket::wait_read,
                      [&socket, seen, handler = std::move(handler)](const error_code& ec) mutable {
                          if (ec)
                              return handler(std::string());
                          asyncPeekClientHello(socket, seen, std::move(handler));
                      });
}
} // namespace pretls
