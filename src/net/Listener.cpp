/*
 * Sets up a listening socket in its constructor and gives the accept loop a timer to wait on after
 * a failure. Setup failures throw, while close() ends both the accepts and the wait quietly.
 */
#include "net/Listener.hpp"

#include "common/StartupError.hpp"

Listener::Listener(asio::io_context& loop, const tcp::endpoint& endpoint, int backlog, const char* what)
    : acceptor(loop),
      retryTimer(loop)
{
    error_code ec;
    // Reads the shared error code left by the call just before it, so each step must directly
    // follow its operation.
    auto step = [&](const char* name) { throwIfFailed(ec, what != nullptr ? what : name); };
    acceptor.open(endpoint.protocol(), ec);
    step("open");
    // Has to come before bind(), which is where the option takes effect.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    step("set_option");
    acceptor.bind(endpoint, ec);
    step("bind");
    acceptor.listen(backlog, ec);
    step("listen");
}

tcp::endpoint Listener::localEndpoint() const
{
    // On failure, such as after close(), the result is a default endpoint with port 0.
    error_code ignored;
    return acceptor.local_endpoint(ignored);
}

void Listener::pauseUntil(std::chrono::steady_clock::time_point when, std::function<void()> then)
{
    // Setting a new time cancels a wait still pending, whose callback then never runs: one pause
    // at a time.
    retryTimer.expires_at(when);
    retryTimer.async_wait([then = std::move(then)](const error_code& ec) {
        if (!ec)
            then();
    });
}

void Listener::close() noexcept
{
    error_code ignored;
    acceptor.close(ignored);
    try
    {
        retryTimer.cancel();
    }
    catch (...)
    {
        // A pause that cannot be cancelled finds its owner closed.
    }
}

bool Listener::outOfResources(const error_code& ec)
{
    // EMFILE is the limit of this process, ENFILE that of the whole system.
    return ec == asio::error::no_descriptors ||              // EMFILE
           ec == error_code(ENFILE, boost::system::system_category()) ||
           ec == asio::error::no_memory ||                   // ENOMEM
           ec == asio::error::no_buffer_space;               // ENOBUFS
}
