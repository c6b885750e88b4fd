#include "connect/LocalListener.hpp"

#include "common/StartupError.hpp"
#include "connect/ConnectSession.hpp"

#include <chrono>

LocalListener::LocalListener(asio::io_context& ioServiceIn, std::shared_ptr<ConnectContext> contextIn)
    : ioService(ioServiceIn),
      sharedContext(std::move(contextIn)),
      acceptor(ioService),
      backoff(ioService)
{
    const tcp::endpoint& endpoint = sharedContext->settings.listenEndpoint;
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    throwIfFailed(ec, "open");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    throwIfFailed(ec, "set_option");
    acceptor.bind(endpoint, ec);
    throwIfFailed(ec, "bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    throwIfFailed(ec, "listen");
    accept();
}

tcp::endpoint LocalListener::localEndpoint() const
{
    error_code ignored;
    return acceptor.local_endpoint(ignored);
}

void LocalListener::accept()
{
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec)
        {
            // Most likely the descriptor table is full: accepting again at
            // once would spin, so give open sessions a moment to end.
            sharedContext->report(std::string("accept: ") + ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            return backoff.async_wait([this](const error_code& ec) {
                if (!ec)
                    accept();
            });
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        try
        {
            std::make_shared<ConnectSession>(std::move(socket), sharedContext)->start();
        }
        catch (const boost::system::system_error& e)
        {
            sharedContext->report(std::string("session: ") + e.what());
        }
        accept();
    });
}
