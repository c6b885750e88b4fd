/*
 * Counts events of the running server and renders the totals as text in the Prometheus exposition
 * format. The event methods are relaxed atomic additions without a lock, so threads can report at
 * once; render loads one value after another, and a page is therefore no snapshot of a single
 * moment. Several counters are arrays indexed by an enum's value or by a yes-or-no choice, and
 * render uses the same index to find the label, so enum order, array and labels must change
 * together. Families of optional features are left out unless their flag is set.
 */
#include "observe/Metrics.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <unistd.h>

namespace
{
// Enough for these counters: no reader concludes from one value that other memory has been
// written.
constexpr auto relaxed = std::memory_order_relaxed;

/// The process start as unix time in hundredths of a second, from the boot
/// time in /proc/stat and the start in clock ticks after boot in
/// /proc/self/stat; 0 when either cannot be read.
std::int64_t processStartCentiseconds()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    std::int64_t bootTime = -1;
    while (std::getline(stat, line))
    {
        // With position 0, rfind tests the start of the line alone; the 6 below skips "btime "
        // with its blank.
        if (line.rfind("btime ", 0) == 0)
        {
            bootTime = std::strtoll(line.c_str() + 6, nullptr, 10);
            break;
        }
    }
    std::ifstream self("/proc/self/stat");
    std::string selfStat;
    std::getline(self, selfStat);
    // The command name (field 2) may hold blanks and parentheses: the fields
    // after it start past its last ')'. starttime is field 22, the 20th after it.
    const std::size_t close = selfStat.rfind(')');
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || close == std::string::npos || ticksPerSecond <= 0)
        return 0;
    std::istringstream fields(selfStat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i)
    {
    }
    // The stream has failed only if fewer than 20 fields were there; `field` is then not the start
    // time.
    if (!fields)
        return 0;
    const std::int64_t startTicks = std::strtoll(field.c_str(), nullptr, 10);
    // Multiplying before dividing keeps the hundredths: at 250 ticks a second, 12345 ticks give
    // 4938, which is 49.38 s. Dividing first would give 4900.
    return bootTime * 100 + startTicks * 100 / ticksPerSecond;
}

/// Appends the # HELP and # TYPE lines of a metric family.
void family(std::string& out, const char* name, const char* type, const char* help)
{
    // Nothing is escaped here, so `help` must hold no backslash or line break. The samples of the
    // family have to follow directly.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

/// Appends one sample line: name, labels (already in braces, or empty) and value.
void sample(std::string& out, const char* name, const std::string& labels, const std::string& value)
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

// For counters. The gauges in render make their own text and use the overload above, so a negative
// value such as -1 stays readable instead of wrapping to a huge unsigned one.
void sample(std::string& out, const char* name, const std::string& labels, std::uint64_t value)
{
    sample(out, name, labels, std::to_string(value));
}

/// A count of nanoseconds as seconds, exactly ("0.012500000").
std::string seconds(std::uint64_t nanoseconds)
{
    // The largest input gives 21 characters, 18446744073.709551615, so nothing is cut off.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64, nanoseconds / 1'000'000'000u,
                  nanoseconds % 1'000'000'000u);
    return text;
}

/// A bucket bound in nanoseconds as the le label's value ("0.005", "2.5", "10").
std::string boundLabel(std::int64_t nanoseconds)
{
    std::string text = seconds(static_cast<std::uint64_t>(nanoseconds));
    // The point stops the stripping, so zeros before it survive: "10.000000000" becomes "10." and
    // then "10", while "0.005000000" becomes "0.005".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}
} // namespace

const char* Metrics::outcomeLabel(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::relayed:
        return "relayed";
    case Outcome::refusedGreeting:
        return "refused-greeting";
    case Outcome::refusedLogin:
        return "refused-login";
    case Outcome::refusedRule:
        return "refused-rule";
    case Outcome::refusedRequest:
        return "refused-request";
    case Outcome::lookupFailed:
        return "lookup-failed";
    case Outcome::connectFailed:
        return "connect-failed";
    case Outcome::timeout:
        return "timeout";
    case Outcome::closedEarly:
        return "closed-early";
    case Outcome::fallback:
        return "fallback";
    case Outcome::passthrough:
        return "passthrough";
    case Outcome::backendFailed:
        return "backend-failed";
    // Not an outcome but the number of them; it shares "unknown" with values outside the enum.
    case Outcome::count:
        break;
    }
    return "unknown";
}

const char* Metrics::dropLabel(Drop drop)
{
    static constexpr const char* labels[] = {"malformed", "fragment",     "size",   "rate",           "rule",
                                             "lookup",    "destinations", "source", "unknown-source", "queue"};
    // Checks the number of labels, not their order: a new Drop needs its label at the same
    // position.
    static_assert(std::size(labels) == static_cast<std::size_t>(Drop::count));
    const auto index = static_cast<std::size_t>(drop);
    return index < std::size(labels) ? labels[index] : "unknown";
}

void Metrics::udpAssociationStarted(bool inStream)
{
    // Slot 0 is the form inside the TLS connection, slot 1 the one with a relay port; render reads
    // them by the same numbers.
    udpAssociations[inStream ? 0 : 1].fetch_add(1, relaxed);
}

void Metrics::udpDatagramRelayed(bool up)
{
    udpDatagrams[up ? 0 : 1].fetch_add(1, relaxed);
}

void Metrics::udpDatagramDropped(Drop drop)
{
    const auto index = static_cast<std::size_t>(drop);
    // A value outside the enum, `count` included, is ignored instead of being added past the end
    // of the array.
    if (index < udpDropped.size())
        udpDropped[index].fetch_add(1, relaxed);
}

Metrics::Metrics()
    : startTimeCentiseconds(processStartCentiseconds())
{
    // Zero means that /proc gave no answer. The time of this construction stands in for the
    // process start, cut from milliseconds to hundredths: 1700000000123 becomes 170000000012.
    if (startTimeCentiseconds == 0)
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        startTimeCentiseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10;
    }
}

void Metrics::sessionOpened()
{
    sessionsOpen.fetch_add(1, relaxed);
    sessionsTotal.fetch_add(1, relaxed);
}

void Metrics::sessionClosed(Outcome outcome)
{
    // Each call must match one sessionOpened, or the gauge drifts for good. An outcome out of
    // range still lowers it but is counted under no label.
    sessionsOpen.fetch_sub(1, relaxed);
    const auto index = static_cast<std::size_t>(outcome);
    if (index < outcomeCount)
        sessionsEnded[index].fetch_add(1, relaxed);
}

void Metrics::bytesRelayed(std::uint64_t clientToDestination, std::uint64_t destinationToClient)
{
    bytesClientToDestination.fetch_add(clientToDestination, relaxed);
    bytesDestinationToClient.fetch_add(destinationToClient, relaxed);
}

void Metrics::handshakeFailed()
{
    handshakesFailed.fetch_add(1, relaxed);
}

void Metrics::handshakeCompleted(bool resumed)
{
    handshakesCompleted[resumed ? 1 : 0].fetch_add(1, relaxed);
}

namespace
{
/// The label of each reason a certificate is refused for, in the order of
/// clientcert::Reason (`none` has none).
constexpr std::array<const char*, clientcert::reasonCount> certificateReasonLabels{
    nullptr,          "none-presented", "unknown-issuer",  "expired",           "not-yet-valid", "revoked",
    "wrong-purpose",  "chain-too-long", "chain-too-large", "no-revocation-list", "other",
};
} // namespace

void Metrics::certificateRefused(clientcert::Reason reason)
{
    // The reason's value is the index, as in the label table; slot 0, for `none`, stays unused.
    if (reason != clientcert::Reason::none)
        certificatesRefused[static_cast<std::size_t>(reason)].fetch_add(1, relaxed);
}

void Metrics::loginFailed()
{
    loginsFailed.fetch_add(1, relaxed);
}

void Metrics::lookupStarted()
{
    lookupsInFlight.fetch_add(1, relaxed);
}

void Metrics::lookupEnded(std::chrono::nanoseconds duration)
{
    // Balances lookupStarted, so a lookup that fails or is given up has to end here too.
    lookupsInFlight.fetch_sub(1, relaxed);
    // A clock that went backwards counts as no time at all.
    const std::int64_t nanoseconds = duration.count() > 0 ? duration.count() : 0;
    std::size_t bucket = 0;
    // Finds the first bound that is not below the duration; a bound belongs to its own bucket, as
    // the le label demands. With bounds of 5 and 10 ms, 5 ms goes to bucket 0, 7 ms to bucket 1
    // and 12 ms to bucket 2, the slot past the last bound. One lookup raises one bucket; render
    // does the summing up.
    while (bucket < lookupBucketBounds.size() && nanoseconds > lookupBucketBounds[bucket])
        ++bucket;
    lookupBuckets[bucket].fetch_add(1, relaxed);
    lookupNanoseconds.fetch_add(static_cast<std::uint64_t>(nanoseconds), relaxed);
}

void Metrics::acceptBackoff()
{
    acceptBackoffs.fetch_add(1, relaxed);
}

void Metrics::connectionRefusedByCap()
{
    refusedByCap.fetch_add(1, relaxed);
}

void Metrics::proxyPeerUntrusted()
{
    proxyPeersUntrusted.fetch_add(1, relaxed);
}

void Metrics::proxyHeaderInvalid()
{
    proxyHeadersInvalid.fetch_add(1, relaxed);
}

std::string Metrics::render() const
{
    std::string out;
    out.reserve(4096);

    family(out, "tlsocks_sessions_open", "gauge", "Sessions open now.");
    sample(out, "tlsocks_sessions_open", "", std::to_string(sessionsOpen.load(relaxed)));

    family(out, "tlsocks_sessions_total", "counter", "Sessions opened since the start.");
    sample(out, "tlsocks_sessions_total", "", sessionsTotal.load(relaxed));

    family(out, "tlsocks_sessions_ended_total", "counter", "Sessions ended, by how they ended.");
    // Outcomes numbered from `fallback` on are shown only with a shared port, so the place of a
    // new one in the enum decides whether it appears without.
    const std::size_t shown = sharedPort ? outcomeCount : static_cast<std::size_t>(Outcome::fallback);
    for (std::size_t i = 0; i < shown; ++i)
    {
        const std::string labels = std::string("{outcome=\"") + outcomeLabel(static_cast<Outcome>(i)) + "\"}";
        // Zeros are written as well, so a series exists before its first event.
        sample(out, "tlsocks_sessions_ended_total", labels, sessionsEnded[i].load(relaxed));
    }

    family(out, "tlsocks_bytes_relayed_total", "counter", "Bytes relayed by ended sessions, by direction.");
    sample(out, "tlsocks_bytes_relayed_total", "{direction=\"client_to_destination\"}",
           bytesClientToDestination.load(relaxed));
    sample(out, "tlsocks_bytes_relayed_total", "{direction=\"destination_to_client\"}",
           bytesDestinationToClient.load(relaxed));

    family(out, "tlsocks_handshakes_failed_total", "counter", "TLS handshakes that failed.");
    sample(out, "tlsocks_handshakes_failed_total", "", handshakesFailed.load(relaxed));

    // The flag governs the output alone: handshakes are counted whether it is set or not.
    if (tlsHandshakes)
    {
        family(out, "tlsocks_tls_handshakes_total", "counter",
               "TLS handshakes completed, in full or resuming an earlier session.");
        sample(out, "tlsocks_tls_handshakes_total", "{resumed=\"false\"}", handshakesCompleted[0].load(relaxed));
        sample(out, "tlsocks_tls_handshakes_total", "{resumed=\"true\"}", handshakesCompleted[1].load(relaxed));
    }

    if (clientCertificates)
    {
        family(out, "tlsocks_client_certificates_refused_total", "counter",
               "TLS handshakes failed for the client's certificate, by reason.");
        // Starts at 1 because the label of `none` is a null pointer, which must not be appended to
        // a string.
        for (std::size_t i = 1; i < clientcert::reasonCount; ++i)
            sample(out, "tlsocks_client_certificates_refused_total",
                   std::string("{reason=\"") + certificateReasonLabels[i] + "\"}",
                   certificatesRefused[i].load(relaxed));
    }

    family(out, "tlsocks_logins_failed_total", "counter", "Logins refused for a wrong user name or password.");
    sample(out, "tlsocks_logins_failed_total", "", loginsFailed.load(relaxed));

    family(out, "tlsocks_lookups_in_flight", "gauge", "Name lookups under way.");
    sample(out, "tlsocks_lookups_in_flight", "", std::to_string(lookupsInFlight.load(relaxed)));

    family(out, "tlsocks_lookup_duration_seconds", "histogram", "Time taken by name lookups.");
    // _count is the +Inf bucket as rendered, so the two agree even when a
    // lookup ends while this runs.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < lookupBuckets.size(); ++i)
    {
        // Each bucket of the format includes all smaller ones: stored counts of 3, 2 and 1 are
        // written as 3, 5 and 6, the last as +Inf.
        cumulative += lookupBuckets[i].load(relaxed);
        const std::string bound = i < lookupBucketBounds.size() ? boundLabel(lookupBucketBounds[i]) : "+Inf";
        sample(out, "tlsocks_lookup_duration_seconds_bucket", "{le=\"" + bound + "\"}", cumulative);
    }
    // Loaded apart from the buckets, so it may differ from the count by lookups that end during
    // rendering.
    sample(out, "tlsocks_lookup_duration_seconds_sum", "", seconds(lookupNanoseconds.load(relaxed)));
    sample(out, "tlsocks_lookup_duration_seconds_count", "", cumulative);

    family(out, "tlsocks_accept_backoffs_total", "counter",
           "Pauses before accepting again, for want of descriptors or memory.");
    sample(out, "tlsocks_accept_backoffs_total", "", acceptBackoffs.load(relaxed));

    family(out, "tlsocks_connections_refused_by_cap_total", "counter",
           "Connections closed at once because a session cap was reached.");
    sample(out, "tlsocks_connections_refused_by_cap_total", "", refusedByCap.load(relaxed));

    if (proxyHeaders)
    {
        family(out, "tlsocks_proxy_headers_refused_total", "counter",
               "Connections closed for their PROXY header: from an untrusted peer, or not a valid one.");
        sample(out, "tlsocks_proxy_headers_refused_total", "{reason=\"untrusted\"}",
               proxyPeersUntrusted.load(relaxed));
        sample(out, "tlsocks_proxy_headers_refused_total", "{reason=\"invalid\"}",
               proxyHeadersInvalid.load(relaxed));
    }

    // The slot numbers below repeat the choices made in udpAssociationStarted and
    // udpDatagramRelayed; swapping them in one place alone would exchange the labels.
    if (udp)
    {
        family(out, "tlsocks_udp_associations_total", "counter",
               "UDP associations begun: inside the TLS connection, or with a relay port.");
        sample(out, "tlsocks_udp_associations_total", "{form=\"stream\"}", udpAssociations[0].load(relaxed));
        sample(out, "tlsocks_udp_associations_total", "{form=\"relay-port\"}", udpAssociations[1].load(relaxed));
        family(out, "tlsocks_udp_datagrams_total", "counter", "Datagrams relayed, by direction.");
        sample(out, "tlsocks_udp_datagrams_total", "{direction=\"client_to_destination\"}",
               udpDatagrams[0].load(relaxed));
        sample(out, "tlsocks_udp_datagrams_total", "{direction=\"destination_to_client\"}",
               udpDatagrams[1].load(relaxed));
        family(out, "tlsocks_udp_datagrams_dropped_total", "counter", "Datagrams not relayed, by reason.");
        for (std::size_t i = 0; i < udpDropped.size(); ++i)
            sample(out, "tlsocks_udp_datagrams_dropped_total",
                   std::string("{reason=\"") + dropLabel(static_cast<Drop>(i)) + "\"}", udpDropped[i].load(relaxed));
    }

    family(out, "tlsocks_open_descriptors", "gauge", "File descriptors open in the process.");
    // The value is -1 when the count cannot be had. In listing mode the first rendering also pays
    // for a listing and starts the gauge's thread.
    sample(out, "tlsocks_open_descriptors", "", std::to_string(descriptors.read()));

    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the unix epoch in seconds.");
    char start[32];
    // The remainder is padded to two digits: 170000000005 has to read 1700000000.05, not
    // 1700000000.5.
    std::snprintf(start, sizeof start, "%" PRId64 ".%02" PRId64, startTimeCentiseconds / 100,
                  startTimeCentiseconds % 100);
    sample(out, "process_start_time_seconds", "", std::string(start));
    return out;
}
