#pragma once

// How a session went, in one place: the outcomes it can end with (with their
// access-log text and metrics label), and the report the session fills as it
// goes, which the access log and the metrics read once, when it ends.

#include "common/Net.hpp"
#include "observe/Metrics.hpp"
#include "observe/Step.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

/// How a session ended. The first cause is the one recorded: what the
/// closing it sets off does afterwards changes nothing.
enum class Outcome : std::uint8_t
{
    /// Nothing recorded: the client went away (the access log says
    /// closed:client).
    none,
    proxyHeaderRefused,
    addressCap,
    tlsFailed,
    refusedCertificate,
    refusedGreeting,
    refusedLogin,
    refusedRequest,
    refusedRule,
    lookupFailed,
    connectionRefused,
    networkUnreachable,
    hostUnreachable,
    connectTimedOut,
    connectFailed,
    handshakeTimeout,
    idleTimeout,
    closedByClient,
    closedByDestination,
    /// Relayed to the fallback server, however it ended.
    fallback,
    /// Passed on by its ClientHello's server name, however it ended.
    passthrough,
    /// The fallback server, or the one a server name is passed on to, could
    /// not be reached.
    backendFailed,
};

/// The access log's text of an outcome: "refused:rule", "timeout:idle"...
const char* outcomeText(Outcome outcome);

/// What the access log and the metrics say of one session, filled in as the
/// session goes.
struct SessionReport
{
    std::chrono::system_clock::time_point start;
    tcp::endpoint client;
    /// The user name the client presented; empty: none (no login, or no
    /// authentication).
    std::string user;
    /// Clients are asked for certificates: the access log shows them.
    bool certificateAsked = false;
    /// The client's certificate's subject and SHA-256 fingerprint; empty:
    /// none presented (or none asked for).
    std::string certificate;
    std::string certificateSha256;
    /// The destination as requested (a name or an address); empty: no request read.
    std::string host;
    std::uint16_t port = 0;
    /// The address actually connected to, once connected.
    std::optional<tcp::endpoint> connected;
    Outcome outcome = Outcome::none;
    /// The step the session is in, and in the end the one it ended in.
    Step step = Step::start;
    /// Bytes relayed client to destination, and destination to client.
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    /// With --udp: the access log shows datagrams each way (of a UDP
    /// association; zero for any other session).
    bool datagramsShown = false;
    std::uint64_t datagramsUp = 0;
    std::uint64_t datagramsDown = 0;

    /// Records how the session ended, unless a cause is recorded already;
    /// true when this one is the cause.
    bool end(Outcome cause)
    {
        if (outcome != Outcome::none)
            return false;
        outcome = cause;
        return true;
    }
};

/// How the metrics count a session that ended so.
Metrics::Outcome metricsOutcome(const SessionReport& report);
