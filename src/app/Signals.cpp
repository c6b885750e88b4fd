/*
 * Turns SIGHUP into a configuration reload and SIGTERM or SIGINT into a drained shutdown,
 * reporting both to systemd. A reload reads on a separate thread and posts its result back to the
 * event loop, where it is applied; the flags that merge overlapping requests change only in the
 * functions that begin and finish a reload. A shutdown stops accepting, then polls the open
 * sessions until none are left, the time is up or a second signal arrives.
 */
#include "app/Signals.hpp"

#include "common/StartupError.hpp"
#include "common/Trace.hpp"
#include "server/ProxyServer.hpp"
#include "server/TlsContext.hpp"

#include <boost/asio/post.hpp>

#include <systemd/sd-daemon.h>

#include <csignal>
#include <iostream>
#include <optional>

namespace
{
/// How often a drain looks whether the last session has ended.
constexpr std::chrono::milliseconds drainPoll{100};
} // namespace

// The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still get through. Without
// that variable the call does nothing.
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
    // One wait delivers one signal, so the handler has to arm the next one itself.
    hangUp.async_wait([this](const error_code& ec, int) {
        if (ec)
            return;
        reload();
        awaitReload();
    });
}

// Carries the outcome from the reader thread to the loop. When both reads succeed, `error` stays
// empty and `options` and `tls` are set.
struct OperatorSignals::Reread
{
    std::optional<StartupOptions> options;
    std::shared_ptr<ssl::context> tls;
    std::string error;
};

OperatorSignals::~OperatorSignals()
{
    // The thread uses `this`, and destroying a joinable std::thread would terminate the process.
    if (reader.joinable())
        reader.join();
}

void OperatorSignals::reload()
{
    if (reloading)
    {
        // Requests during a reload collapse into one: three more SIGHUPs cause a single further
        // run, which sees the latest files.
        reloadAgain = true;
        return;
    }
    reloading = true;
    notifyServiceManager("RELOADING=1");
    if (reader.joinable())
        reader.join(); // it ended when it posted its result
    // Reading the users file hashes a password per format in it, and the
    // TLS files may be slow to read: none of it on an event loop.
    reader = std::thread([this] {
        auto result = std::make_shared<Reread>();
        try
        {
            result->options.emplace(reread());
            const StartupOptions& options = *result->options;
            result->tls = std::make_shared<ssl::context>(makeServerContext(options.tlsFiles, options.tlsPolicy));
        }
        catch (const std::exception& e)
        {
            result->error = e.what();
        }
        asio::post(loop, [this, result] { finishReload(result); });
    });
}

void OperatorSignals::finishReload(const std::shared_ptr<Reread>& result)
{
    try
    {
        // Rethrown here so that a failed read and a failed `server.reload` end in the same
        // message.
        if (!result->error.empty())
            throw StartupError(result->error);
        server.reload(std::move(result->tls), result->options->settings);
        traceLine("Configuration reloaded");
        if (const auto& users = result->options->settings.users; users && !users->mixedCostWarning().empty())
            std::cerr << "tlsocks: " << users->mixedCostWarning() << std::endl;
    }
    catch (const std::exception& e)
    {
        // The proxy goes on with what it had: one line says why.
        std::cerr << "tlsocks: reload failed, the configuration in force stays: " << e.what() << std::endl;
    }
    // Runs after a failed reload too, so a rotated log is reopened even when the new configuration
    // is refused.
    if (auto log = server.accessLog())
    {
        if (auto error = log->reopen())
            std::cerr << "tlsocks: " << *error << std::endl;
    }
    // Sent on failure as well, since it ends the state that RELOADING=1 announced.
    notifyServiceManager("READY=1");
    reloading = false;
    if (reloadAgain)
    {
        // Both flags must be clear by now, or `reload` would only note the request again.
        reloadAgain = false;
        reload();
    }
}

void OperatorSignals::awaitStop()
{
    stop.async_wait([this](const error_code& ec, int) {
        if (ec)
            return;
        notifyServiceManager("STOPPING=1");
        // Ends the wait without removing SIGHUP from the set, so a late one neither reloads nor
        // kills the process.
        hangUp.cancel();
        server.stopAccepting();
        std::cerr << "tlsocks: stopping; " << server.openSessions() << " sessions get up to "
                  << drainLimit.count() << " s to end" << std::endl;
        drain(std::chrono::steady_clock::now() + drainLimit);
        awaitSecondStop();
    });
}

void OperatorSignals::awaitSecondStop()
{
    stop.async_wait([this](const error_code& ec, int) {
        if (ec)
            return;
        std::cerr << "tlsocks: stopping now; " << server.openSessions() << " sessions cut" << std::endl;
        loop.stop();
    });
}

// The deadline is fixed once and handed on unchanged from poll to poll. With a limit of 5 s and
// the last session ending after 2.03 s, the loop stops at about 2.1 s.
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
