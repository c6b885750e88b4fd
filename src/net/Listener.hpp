#pragma once

#include "common/Net.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <utility>

/// A listening TCP socket and the pause of its accept loop, for every server
/// of both programs: the proxy's clients, /metrics and the local end of
/// tlsocks-connect. Its owner arms each accept and decides what a failed one
/// means; the listener only gives it the place to wait.
class Listener
{
public:
    /// Pause before accepting again after a failed accept (out of
    /// descriptors, typically): accepting again at once would spin the event
    /// loop and starve every connection it still serves.
    static constexpr std::chrono::milliseconds retryDelay{100};

    /// Opens, binds (reusing the address, so that a restart binds even while
    /// connections of an earlier run linger) and listens. Throws StartupError
    /// named after the failing step ("open", "set_option", "bind", "listen"),
    /// or after `what` when it is given ("metrics listen: ...").
    Listener(asio::io_context& loop, const tcp::endpoint& endpoint,
             int backlog = asio::socket_base::max_listen_connections, const char* what = nullptr);

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// The address actually bound (with the port the kernel chose for port 0).
    tcp::endpoint localEndpoint() const;

    /// Accepts the next connection into `socket`, which may belong to
    /// another event loop: handler(error_code).
    template <class Socket, class Handler>
    void accept(Socket& socket, Handler&& handler)
    {
        acceptor.async_accept(socket, std::forward<Handler>(handler));
    }
    /// Accepts the next connection onto the listener's own loop:
    /// handler(error_code, tcp::socket).
    template <class Handler>
    void accept(Handler&& handler)
    {
        acceptor.async_accept(std::forward<Handler>(handler));
    }

    /// Calls `then` at `when`, unless the listener is closed first. `then`
    /// may run after the listener is gone when the time came before its end,
    /// so it checks its owner itself.
    void pauseUntil(std::chrono::steady_clock::time_point when, std::function<void()> then);
    void pause(std::function<void()> then)
    {
        pauseUntil(std::chrono::steady_clock::now() + retryDelay, std::move(then));
    }

    /// No accept any more: a pending one ends with operation_aborted, a
    /// pause without calling back.
    void close() noexcept;

    /// Out of descriptors or memory: the failures that last until some
    /// connection ends, so the next accept waits a moment.
    static bool outOfResources(const error_code& ec);

private:
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
};
