#pragma once

#include "common/Net.hpp"
#include "common/ProxySettings.hpp"
#include "net/TlsStream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

/// The listener: keeps exactly one accept armed, wraps every accepted
/// connection in a fresh TLS stream and starts a ProxySession on it.
/// It keeps no list of sessions; each session owns itself.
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
    /// Arms the next accept, or retries later when that cannot be done now.
    void armNextAccept(const error_code& acceptError);
    void retryLater();

    asio::io_context& ioService;
    tcp::acceptor acceptor;
    std::shared_ptr<TlsStream> pendingStream;
    ssl::context& tlsContext;
    const ProxySettings& settings;
    asio::steady_timer retryTimer;
};
