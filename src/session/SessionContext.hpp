#pragma once

#include "common/ProxySettings.hpp"
#include "session/SessionLimits.hpp"

/// What every session of one listener shares. The listener owns it and hands
/// each session a reference: the operator's settings, which sessions only
/// read, and the session caps, which they take a place under.
struct SessionContext
{
    explicit SessionContext(const ProxySettings& settings)
        : settings(settings), limits(settings.maxSessions, settings.maxPendingPerAddress)
    {
    }

    /// The operator's settings, copied once when the listener is made.
    const ProxySettings settings;
    /// How many sessions exist, and how many per address are in the dialogue.
    SessionLimits limits;
};
