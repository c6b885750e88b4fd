#pragma once

#include "common/Net.hpp"
#include "common/ProxySettings.hpp"
#include "net/TlsStream.hpp"
#include "session/SessionContext.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

/// The listener: keeps exactly one accept armed, wraps every accepted
/// connection in a fresh TLS stream and starts a ProxySession on it, handing
/// it the context all its sessions share. It keeps no list of sessions; each
/// session owns itself.
class ProxyServer
{
public:
    /// Opens, binds and listens on the endpoint, sets up the event loop's
    /// name lookups with the settings' name servers and arms the first accept.
    /// Throws StartupError ("open", "set_option", "bind", "listen", "resolver",
    /// "engine").
    ProxyServer(asio::io_context& ioService, const tcp::endpoint& endpoint, ssl::context& tlsContext,
                const ProxySettings& settings);

    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    /// The endpoint actually bound (its port when port 0 was asked for).
    tcp::endpoint localEndpoint() const;

private:
    void doAccept();
    void onAccept(const error_code& ec);
    /// With session caps: a place for the accepted connection, or false
    /// when a cap is reached (the caller closes it).
    bool admit(SessionLimits::Ticket& ticket);
    /// Arms the next accept, or retries later when that cannot be done now.
    void armNextAccept(const error_code& acceptError);
    void retryLater();

    asio::io_context& ioService;
    tcp::acceptor acceptor;
    std::shared_ptr<TlsStream> pendingStream;
    ssl::context& tlsContext;
    /// Lent to every session by reference: sessions use it only from their
    /// handlers, which run while the event loop runs, and the listener is
    /// made before the loop runs and goes after it stops.
    SessionContext sessionContext;
    asio::steady_timer retryTimer;
};
