#include "server/ProxyServer.hpp"

#include "common/StartupError.hpp"
#include "common/Trace.hpp"
#include "net/LookupService.hpp"
#include "observe/MetricsServer.hpp"
#include "session/ProxySession.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

namespace
{
/// The settings, with the destination rules following the host's own
/// addresses (and keeping the listening one), so that `private` covers them
/// as they are at each connect: no client can make the proxy connect to itself.
ProxySettings withOwnAddresses(ProxySettings settings, const tcp::endpoint& listening)
{
    if (!settings.destinationRules.empty())
        settings.destinationRules.followOwnAddresses(listening.address());
    return settings;
}

/// Whether a header from this peer is believed: --proxy-from rules, or
/// without them a loopback peer (also in its IPv4-mapped form).
bool trustedBalancer(const ProxySettings& settings, asio::ip::address peer)
{
    peer = unmapped(peer);
    if (settings.proxySources.empty())
        return peer.is_loopback();
    return !settings.proxySources.refusal(peer, 0);
}

} // namespace

ProxyServer::ProxyServer(asio::io_context& ioService, const tcp::endpoint& endpoint,
                         ssl::context& tlsContext, const ProxySettings& settings)
    : ioService(ioService),
      sessionLoops{&ioService},
      nameServers(settings.nameServers),
      tls(std::make_shared<CurrentTlsContext>(
          std::shared_ptr<ssl::context>(&tlsContext, [](ssl::context*) {}))), // main's, which outlives us
      sessionContext(std::make_shared<SessionContext>(withOwnAddresses(settings, endpoint))),
      listener(ioService, endpoint, 128)
{
    sessionContext->tls = tls;
    // The resolver is set up before the first client, so that a failure to
    // do so stops the start-up instead of failing every lookup.
    const error_code ec = asio::use_service<LookupService>(ioService).useNameServers(settings.nameServers);
    throwIfFailed(ec, "resolver");
    if (settings.metricsEndpoint)
        metricsServer = std::make_unique<MetricsServer>(ioService, *settings.metricsEndpoint,
                                                        *sessionContext->metrics);
    try
    {
        doAccept();
    }
    catch (const boost::system::system_error& e)
    {
        throw StartupError("engine", e.code());
    }
}

ProxyServer::~ProxyServer() = default;

std::optional<tcp::endpoint> ProxyServer::metricsEndpoint() const
{
    if (!metricsServer)
        return std::nullopt;
    return metricsServer->localEndpoint();
}

void ProxyServer::reload(std::shared_ptr<ssl::context> tls, const ProxySettings& settings)
{
    auto fresh = std::make_shared<SessionContext>(withOwnAddresses(settings, localEndpoint()), *sessionContext);
    sessionContext = std::move(fresh);
    // Every handshake from now on, also of a connection accepted before.
    this->tls->replace(std::move(tls));
}

void ProxyServer::spreadOver(std::vector<asio::io_context*> loops)
{
    if (loops.empty())
        return;
    for (asio::io_context* loop : loops)
        throwIfFailed(asio::use_service<LookupService>(*loop).useNameServers(nameServers), "resolver");
    sessionLoops = std::move(loops);
    nextLoop = 0;
    // The stream made for the next connection belongs to the old first loop;
    // that is fine: it is simply the first session's.
}

void ProxyServer::stopAccepting()
{
    listener.close();
    pendingStream.reset();
    if (metricsServer)
        metricsServer->close();
}

tcp::endpoint ProxyServer::localEndpoint() const
{
    return listener.localEndpoint();
}

void ProxyServer::doAccept()
{
    // The stream, with its TLS state, is made before the connection arrives,
    // so an accepted client goes to its session without further set-up.
    pendingStream.reset();
    asio::io_context& loop = *sessionLoops[nextLoop];
    nextLoop = (nextLoop + 1) % sessionLoops.size();
    pendingStream = std::make_shared<TlsStream>(loop, *tls->get());
    listener.accept(pendingStream->lowest_layer(), [this](const error_code& ec) { onAccept(ec); });
}

void ProxyServer::onAccept(const error_code& ec)
{
    if (!ec)
    {
        // Right after the handshake the TLS library sends its session
        // tickets, and the method reply follows while they are still
        // unacknowledged: with Nagle's algorithm that reply would wait for
        // the client's delayed acknowledgement, some 40 ms on every session.
        // Sending at once changes no byte the client receives.
        error_code ignored;
        SessionLimits::Ticket ticket;
        if (admit(ticket))
        {
            pendingStream->lowest_layer().set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<ProxySession>(pendingStream, sessionContext, std::move(ticket));
            // A session on another loop starts on that loop's thread, which
            // runs all of its handlers from then on.
            if (&pendingStream->get_executor().context() == &ioService)
                session->start();
            else
                asio::post(pendingStream->get_executor(), [session] { session->start(); });
        }
        else
            pendingStream->lowest_layer().close(ignored);
    }
    armNextAccept(ec);
}

bool ProxyServer::admit(SessionLimits::Ticket& ticket)
{
    SessionLimits& limits = *sessionContext->limits;
    const bool proxyProtocol = sessionContext->settings.proxyProtocol;
    if (!limits.active() && !proxyProtocol)
        return true;
    error_code ec;
    const tcp::endpoint client = pendingStream->lowest_layer().remote_endpoint(ec);
    if (ec)
        return false; // already gone
    if (proxyProtocol && !trustedBalancer(sessionContext->settings, client.address()))
    {
        // Anyone else could name any client address in a header.
        if (sessionContext->metrics)
            sessionContext->metrics->proxyPeerUntrusted();
        traceLine("Connection closed: peer not trusted to send a PROXY header");
        return false;
    }
    if (!limits.active())
        return true;
    // With headers the address that counts is the one the header names: the
    // session takes its place among that address's pending ones once it has
    // read it.
    const auto admission = proxyProtocol ? limits.admitUnnamed(ticket) : limits.admit(client.address(), ticket);
    switch (admission)
    {
    case SessionLimits::Admission::admitted:
        return true;
    case SessionLimits::Admission::sessionCap:
        if (sessionContext->metrics)
            sessionContext->metrics->connectionRefusedByCap();
        traceLine("Connection closed: session limit reached");
        return false;
    case SessionLimits::Admission::addressCap:
        if (sessionContext->metrics)
            sessionContext->metrics->connectionRefusedByCap();
        traceLine("Connection closed: too many sessions pending from one address");
        return false;
    }
    return false;
}

void ProxyServer::armNextAccept(const error_code& acceptError)
{
    if (acceptError == asio::error::operation_aborted)
        return; // the acceptor was closed: the listener is going away
    if (Listener::outOfResources(acceptError))
        return retryLater();
    try
    {
        doAccept();
    }
    catch (const boost::system::system_error& e)
    {
        // No TLS state for the next connection (typically out of memory):
        // say so once per attempt and try again shortly, rather than letting
        // the accept loop end or spin.
        traceLine("engine: " + e.code().message());
        retryLater();
    }
}

void ProxyServer::retryLater()
{
    if (sessionContext->metrics)
        sessionContext->metrics->acceptBackoff();
    pendingStream.reset();
    listener.pause([this] { armNextAccept({}); });
}
