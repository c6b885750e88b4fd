#pragma once

#include "common/ProxySettings.hpp"

/// What every session of one listener shares. The listener owns it and hands
/// each session a reference; a session only reads it. Today it holds the
/// operator's settings; whatever else all sessions must share (a destination
/// policy, counters, an access record) belongs here too.
struct SessionContext
{
    /// The operator's settings, copied once when the listener is made.
    const ProxySettings settings;
};
