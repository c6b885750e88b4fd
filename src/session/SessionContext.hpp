#pragma once

#include "auth/LoginVerifier.hpp"
#include "session/ProxySettings.hpp"
#include "observe/AccessLog.hpp"
#include "observe/Metrics.hpp"
#include "session/SessionLimits.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

/// The TLS context handshakes use: the listener's first, replaced by each
/// reload. A session takes it when its handshake begins, not when its
/// connection was accepted, so a reload in between (one that revokes a
/// certificate) holds for it. Read from every event loop.
class CurrentTlsContext
{
public:
    explicit CurrentTlsContext(std::shared_ptr<ssl::context> context) : context(std::move(context)) {}

    std::shared_ptr<ssl::context> get() const
    {
        const std::lock_guard lock(mutex);
        return context;
    }
    void replace(std::shared_ptr<ssl::context> next)
    {
        const std::lock_guard lock(mutex);
        context = std::move(next);
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<ssl::context> context;
};

/// What every session of one listener shares. The listener makes it and
/// hands each session a shared reference: the operator's settings, which
/// sessions only read, the session caps they take a place under, the
/// counters, the access log and the login verifier. A reload makes a new
/// context for the sessions that follow, with the new settings and users but
/// the same caps, counters and log; sessions already running keep theirs.
struct SessionContext
{
    /// The first context of a listener.
    explicit SessionContext(const ProxySettings& settings)
        : settings(settings),
          limits(std::make_shared<SessionLimits>(settings.maxSessions, settings.maxPendingPerAddress,
                                                 settings.ipv6ClientPrefix)),
          open(std::make_shared<std::atomic<std::size_t>>(0))
    {
        if (settings.metricsEndpoint)
        {
            metrics = std::make_shared<Metrics>();
            if (settings.proxyProtocol)
                metrics->showProxyHeaders();
            if (settings.clientCertificates)
                metrics->showClientCertificates();
            if (settings.clientCertificates || settings.sharedTicketKeys)
                metrics->showTlsHandshakes();
            if (settings.fallback || !settings.passSni.empty())
                metrics->showSharedPort();
            if (settings.udp)
                metrics->showUdp();
        }
        if (!settings.accessLog.empty())
            accessLog = std::make_shared<AccessLog>(settings.accessLog);
        makeVerifier();
    }

    /// After a reload: the new settings and users; the caps, the counters and
    /// the access log of the previous context.
    SessionContext(const ProxySettings& settings, const SessionContext& previous)
        : settings(settings),
          limits(previous.limits),
          open(previous.open),
          tls(previous.tls),
          metrics(previous.metrics),
          accessLog(previous.accessLog)
    {
        // One verifier for the life of the process: what it remembers and
        // each client's budget of failed logins outlast a reload.
        if (settings.users && previous.verifier)
        {
            verifier = previous.verifier;
            verifier->replaceUsers(settings.users);
        }
        else
            makeVerifier();
    }

    /// Logins waiting for a verification thread, at the most: beyond them a
    /// client with fewer logins waiting takes the place of the newest login
    /// of the client with the most (see LoginVerifier).
    static constexpr std::size_t maxQueuedLogins = 256;

    /// The operator's settings, copied once when the context is made.
    const ProxySettings settings;
    /// How many sessions exist, and how many per address are in the dialogue.
    const std::shared_ptr<SessionLimits> limits;
    /// Sessions open, of this context and all before it.
    const std::shared_ptr<std::atomic<std::size_t>> open;
    /// The TLS context in force, shared by the contexts of every reload;
    /// none: the one each stream was made with stands.
    std::shared_ptr<CurrentTlsContext> tls;
    /// With --metrics-listen: the counters every session adds to.
    std::shared_ptr<Metrics> metrics;
    /// With --access-log: where each session's line goes when it ends.
    std::shared_ptr<AccessLog> accessLog;
    /// With a users file: checks logins off the event loop.
    std::shared_ptr<LoginVerifier> verifier;

private:
    void makeVerifier()
    {
        if (!settings.users)
            return;
        LoginVerifier::Limits verifierLimits;
        verifierLimits.threads = std::max(2u, std::thread::hardware_concurrency());
        verifierLimits.maxQueued = maxQueuedLogins;
        verifierLimits.ipv6Prefix = settings.ipv6ClientPrefix;
        verifier = std::make_shared<LoginVerifier>(settings.users, verifierLimits);
    }
};
