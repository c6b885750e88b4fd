/*
 * Takes in local TCP connections one after another, from construction on, and starts a
 * ConnectSession for each. An accept error is reported and followed by a pause before the next
 * try; a session that cannot be created is reported and accepting goes on.
 */
#include "connect/LocalListener.hpp"

#include "connect/ConnectSession.hpp"

LocalListener::LocalListener(asio::io_context& ioServiceIn, std::shared_ptr<ConnectContext> contextIn)
    : ioService(ioServiceIn),
      sharedContext(std::move(contextIn)),
      listener(ioService, sharedContext->settings.listenEndpoint)
{
    accept();
}

tcp::endpoint LocalListener::localEndpoint() const
{
    return listener.localEndpoint();
}

void LocalListener::accept()
{
    listener.accept([this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec)
        {
            // Most likely the descriptor table is full: accepting again at
            // once would spin, so give open sessions a moment to end.
            sharedContext->report(std::string("accept: ") + ec.message());
            return listener.pause([this] { accept(); });
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        try
        {
            // The shared pointer made here is a temporary, so after this statement only the
            // session's own pending handlers keep it alive.
            std::make_shared<ConnectSession>(std::move(socket), sharedContext)->start();
        }
        catch (const boost::system::system_error& e)
        {
            sharedContext->report(std::string("session: ") + e.what());
        }
        accept();
    });
}
