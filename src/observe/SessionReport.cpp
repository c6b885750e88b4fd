/*
 * Turns a session's recorded outcome into its access-log text and its metrics count through one
 * constant table indexed by the outcome, with the session's last step deciding where the outcome
 * alone cannot.
 */
#include "observe/SessionReport.hpp"

#include <array>
#include <cstddef>

namespace
{
/// Every outcome's access-log text and how the metrics count it, in the
/// order of the outcomes. `relayed` stands for "as the step says": a session
/// that reached the relay was relayed, any other closed early.
struct OutcomeText
{
    const char* text;
    Metrics::Outcome counted;
};

// Rows are matched to outcomes by position alone, so both must change together: a surplus row does
// not compile, but a missing one compiles, shifts the rows after it and leaves a null text at the
// end.
constexpr std::array<OutcomeText, static_cast<std::size_t>(Outcome::backendFailed) + 1> outcomeTexts{{
    {"closed:client", Metrics::Outcome::relayed},
    {"error:proxy-header", Metrics::Outcome::relayed},
    {"refused:address-cap", Metrics::Outcome::relayed},
    {"error:tls", Metrics::Outcome::relayed},
    {"refused:certificate", Metrics::Outcome::relayed},
    {"refused:greeting", Metrics::Outcome::refusedGreeting},
    {"refused:login", Metrics::Outcome::refusedLogin},
    {"refused:request", Metrics::Outcome::refusedRequest},
    {"refused:rule", Metrics::Outcome::refusedRule},
    {"error:lookup", Metrics::Outcome::lookupFailed},
    {"error:connection-refused", Metrics::Outcome::connectFailed},
    {"error:network-unreachable", Metrics::Outcome::connectFailed},
    {"error:host-unreachable", Metrics::Outcome::connectFailed},
    {"error:connect-timed-out", Metrics::Outcome::connectFailed},
    {"error:connect", Metrics::Outcome::connectFailed},
    {"timeout:handshake", Metrics::Outcome::timeout},
    {"timeout:idle", Metrics::Outcome::timeout},
    {"closed:client", Metrics::Outcome::relayed},
    {"closed:destination", Metrics::Outcome::relayed},
    {"fallback", Metrics::Outcome::fallback},
    {"passthrough", Metrics::Outcome::passthrough},
    {"error:backend", Metrics::Outcome::backendFailed},
}};

const OutcomeText& textOf(Outcome outcome)
{
    // The index is not checked: the outcome must be one of the declared enumerators.
    return outcomeTexts[static_cast<std::size_t>(outcome)];
}
} // namespace

const char* outcomeText(Outcome outcome)
{
    return textOf(outcome).text;
}

Metrics::Outcome metricsOutcome(const SessionReport& report)
{
    const Metrics::Outcome counted = textOf(report.outcome).counted;
    // A specific count wins over the step: an idle timeout during the relay counts as timeout, not
    // as relayed.
    if (counted != Metrics::Outcome::relayed)
        return counted;
    // For example, tlsFailed at asyncHandshake becomes closedEarly, while closedByDestination at
    // relay stays relayed.
    const bool relayed = report.step == Step::relay || report.step == Step::udpRelay;
    return relayed ? Metrics::Outcome::relayed : Metrics::Outcome::closedEarly;
}
