#pragma once

#include "common/Net.hpp"
#include "net/Listener.hpp"
#include "net/TlsStream.hpp"
#include "session/ProxySettings.hpp"
#include "session/SessionContext.hpp"

#include <memory>
#include <optional>
#include <vector>

/// The listener: keeps exactly one accept armed, wraps every accepted
/// connection in a fresh TLS stream and starts a ProxySession on it, handing
/// it the context all its sessions share. It keeps no list of sessions; each
/// session owns itself.
class MetricsServer;

class ProxyServer
{
public:
    /// Opens, binds and listens on the endpoint, sets up the event loop's
    /// name lookups with the settings' name servers and arms the first accept.
    /// Throws StartupError ("open", "set_option", "bind", "listen", "resolver",
    /// "engine").
    ProxyServer(asio::io_context& ioService, const tcp::endpoint& endpoint, ssl::context& tlsContext,
                const ProxySettings& settings);

    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    /// The endpoint actually bound (its port when port 0 was asked for).
    tcp::endpoint localEndpoint() const;
    /// Where /metrics is served (its port when port 0 was asked for); none
    /// without --metrics-listen.
    std::optional<tcp::endpoint> metricsEndpoint() const;

    /// Connections accepted from now on use these settings (users,
    /// destination rules, limits of time), and every handshake that begins
    /// from now on this TLS context; open sessions keep the settings they
    /// started with. The caps, the counters, the access log,
    /// the name servers and the listening address stay as they were. Throws
    /// StartupError when the new settings cannot be used; nothing changes then.
    void reload(std::shared_ptr<ssl::context> tls, const ProxySettings& settings);
    /// Spreads the sessions over these event loops, one after the other
    /// (the listener's own loop may be among them), each with its own name
    /// lookups. Call before the loops run. Without it every session runs on
    /// the listener's loop. Throws StartupError ("resolver").
    void spreadOver(std::vector<asio::io_context*> loops);
    /// Closes the listener: no connection is accepted any more, open
    /// sessions go on, and /metrics is served no more.
    void stopAccepting();
    /// Sessions open now, under every configuration since the start.
    std::size_t openSessions() const { return *sessionContext->open; }
    /// The access log, if there is one.
    std::shared_ptr<AccessLog> accessLog() const { return sessionContext->accessLog; }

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
    /// The loops sessions run on, and the one the next session gets.
    std::vector<asio::io_context*> sessionLoops;
    std::size_t nextLoop = 0;
    /// What each loop's lookups ask.
    std::vector<asio::ip::udp::endpoint> nameServers;
    std::shared_ptr<TlsStream> pendingStream;
    /// The TLS context of new handshakes: the one given at the start, or
    /// the one of the last reload; shared with every session context.
    std::shared_ptr<CurrentTlsContext> tls;
    /// Shared with every session made with it, which keeps it as long as
    /// the session lives (also beyond the listener, when the event loop
    /// outlives it).
    std::shared_ptr<SessionContext> sessionContext;
    /// Opened after the session context, whose failures come first.
    Listener listener;
    /// With --metrics-listen: the /metrics endpoint on the same event loop.
    std::unique_ptr<MetricsServer> metricsServer;
};
