#pragma once

#include "common/Net.hpp"
#include "connect/ConnectSettings.hpp"
#include "connect/ServerCertificateCheck.hpp"
#include "connect/TicketCache.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// Counts of what the sessions did, readable from any thread.
struct ConnectStats
{
    /// TLS handshakes with the server: full ones, and resumed ones.
    std::atomic<std::uint64_t> fullHandshakes{0};
    std::atomic<std::uint64_t> resumedHandshakes{0};
    /// Sessions that reached the relay, and sessions that failed before.
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> failed{0};
};

/// What every session of a listener shares: the settings, the TLS side, the
/// server's addresses, the counts and where failure lines go.
struct ConnectContext
{
    /// Writes one line (no line end) that says why a session failed.
    using Report = std::function<void(std::string_view)>;

    ConnectContext(const ConnectSettings& settingsIn, Report reportIn)
        : settings(settingsIn),
          check(settings),
          tickets(check.context().native_handle()),
          report(std::move(reportIn)),
          serverText(settings.serverHost.find(':') != std::string::npos
                         ? "[" + settings.serverHost + "]:" + std::to_string(settings.serverPort)
                         : settings.serverHost + ":" + std::to_string(settings.serverPort))
    {
    }

    const ConnectSettings settings;
    ServerCertificateCheck check;
    TicketCache tickets;
    Report report;
    /// "HOST:PORT" of the server, as failure lines name it.
    const std::string serverText;
    ConnectStats stats;

    /// The server's addresses from the last lookup of its name, while they
    /// are fresh: a browser opens many connections, and each would otherwise
    /// wait for a name server.
    std::optional<tcp::resolver::results_type> serverEndpoints;
    std::chrono::steady_clock::time_point serverEndpointsUntil;
    /// How long a lookup of the server's name is used.
    static constexpr std::chrono::seconds lookupLifetime{60};
};
