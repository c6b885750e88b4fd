#pragma once

#include "auth/LoginVerifier.hpp"
#include "common/ProxySettings.hpp"
#include "observe/AccessLog.hpp"
#include "session/SessionLimits.hpp"

#include <algorithm>
#include <memory>
#include <thread>

/// What every session of one listener shares. The listener owns it and hands
/// each session a reference: the operator's settings, which sessions only
/// read, and the session caps, which they take a place under.
struct SessionContext
{
    explicit SessionContext(const ProxySettings& settings)
        : settings(settings), limits(settings.maxSessions, settings.maxPendingPerAddress)
    {
        if (!settings.accessLog.empty())
            accessLog = std::make_shared<AccessLog>(settings.accessLog);
        if (settings.users)
            verifier = std::make_unique<LoginVerifier>(
                *settings.users, std::max(2u, std::thread::hardware_concurrency()), maxQueuedLogins);
    }

    /// Logins waiting for a verification thread, at the most: beyond them a
    /// login is refused at once, so a flood of logins costs the flood, not
    /// every later client.
    static constexpr std::size_t maxQueuedLogins = 256;

    /// The operator's settings, copied once when the listener is made.
    const ProxySettings settings;
    /// How many sessions exist, and how many per address are in the dialogue.
    SessionLimits limits;
    /// With --access-log: where each session's line goes when it ends.
    std::shared_ptr<AccessLog> accessLog;
    /// With a users file: checks logins off the event loop.
    std::unique_ptr<LoginVerifier> verifier;
};
