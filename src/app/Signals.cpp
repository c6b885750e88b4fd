#include "app/Signals.hpp"

#include "common/Trace.hpp"
#include "server/ProxyServer.hpp"
#include "server/TlsContext.hpp"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <iostream>

namespace
{
/// How often a drain looks whether the last session has ended.
constexpr std::chrono::milliseconds drainPoll{100};
} // namespace

void notifyServiceManager(const char* state)
{
    ::sd_notify(0, state);
}

OperatorSignals::OperatorSignals(asio::io_context& loop, ProxyServer& server, const StartupOptions& options,
                                 std::function<StartupOptions()> reread)
    : loop(loop),
      server(server),
      reread(std::move(reread)),
      hangUp(loop),
      stop(loop),
      drainTimer(loop),
      drainLimit(options.drainSeconds)
{
    if (options.reloadOnHangUp)
    {
        hangUp.add(SIGHUP);
        awaitReload();
    }
    if (drainLimit.count() != 0)
    {
        stop.add(SIGTERM);
        stop.add(SIGINT);
        awaitStop();
    }
}

void OperatorSignals::awaitReload()
{
    hangUp.async_wait([this](const error_code& ec, int) {
        if (ec)
            return;
        reload();
        awaitReload();
    });
}

void OperatorSignals::reload()
{
    notifyServiceManager("RELOADING=1");
    try
    {
        const StartupOptions options = reread();
        auto tls = std::make_shared<ssl::context>(makeServerContext(options.tlsFiles));
        server.reload(std::move(tls), options.settings);
        traceLine("Configuration reloaded");
    }
    catch (const std::exception& e)
    {
        // The proxy goes on with what it had: one line says why.
        std::cerr << "tlsocks: reload failed, the configuration in force stays: " << e.what() << std::endl;
    }
    if (auto log = server.accessLog())
    {
        if (auto error = log->reopen())
            std::cerr << "tlsocks: " << *error << std::endl;
    }
    notifyServiceManager("READY=1");
}

void OperatorSignals::awaitStop()
{
    stop.async_wait([this](const error_code& ec, int) {
        if (ec)
            return;
        notifyServiceManager("STOPPING=1");
        hangUp.cancel();
        server.stopAccepting();
        std::cerr << "tlsocks: stopping; " << server.openSessions() << " sessions get up to "
                  << drainLimit.count() << " s to end" << std::endl;
        drain(std::chrono::steady_clock::now() + drainLimit);
    });
}

void OperatorSignals::drain(std::chrono::steady_clock::time_point deadline)
{
    if (server.openSessions() == 0 || std::chrono::steady_clock::now() >= deadline)
    {
        if (server.openSessions() != 0)
            std::cerr << "tlsocks: " << server.openSessions() << " sessions cut at the end of the drain"
                      << std::endl;
        loop.stop();
        return;
    }
    drainTimer.expires_after(drainPoll);
    drainTimer.async_wait([this, deadline](const error_code& ec) {
        if (!ec)
            drain(deadline);
    });
}
