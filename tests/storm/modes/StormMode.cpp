/*
 * Runs a shuffled mix of client kinds against a running proxy and judges it by three things: what
 * the clients saw, what the proxy logged and counted, and what it still holds afterwards. Warm-up
 * rounds come first, then a snapshot of the running totals, the measured round, and a second
 * snapshot. The matching functions subtract the first snapshot from the second and compare the
 * growth with figures derived from the number of clients per kind. They replay variants 0, 1, 2
 * and so on, so the measured round has to start at variant 0 and the replayed rules have to agree
 * with what the clients do. Both snapshots follow a call to settle, because sessions still ending
 * would shift the totals.
 */
#include "Modes.hpp"
#include "SharedPort.hpp"
#include "Storm.hpp"
#include "Udp.hpp"
#include "support/HttpClient.hpp"

#include <fstream>
#include <sstream>

namespace storm
{
// Looks the name up by the enumerator's value, so the table must stay in the order of Kind.
// Kind::count is one past the end and must not be passed in.
const char* kindName(Kind k)
{
    static const char* names[] = {"good relay (checked)", "random bytes, no TLS",
                                  "TLS then random SOCKS5", "stop/reset at a step",
                                  "one byte per record",    "refused greeting (00 etc.)",
                                  "wrong password",         "over-long names",
                                  "stalled reader, key updates", "hello with dear groups",
                                  "full speed both ways",
                                  "PROXY header, slow",    "PROXY header, oversized",
                                  "PROXY header, garbage", "bad client certificate",
                                  "browser after TLS",     "scanner after TLS",
                                  "fallback that never reads", "hello passed on by name",
                                  "hello, another name",   "hello that trickles, stops",
                                  "passed on, port closed",
                                  "UDP echo (checked)",    "UDP flood, one destination",
                                  "UDP, too many destinations", "UDP relay port, other address",
                                  "UDP relay port, other port", "UDP association left idle",
                                  "UDP to a name that hangs", "UDP stranger to outbound port",
                                  "CONNECT, many addresses", "CONNECT to an IPv6 address",
                                  "CONNECT, silent addresses"};
    // Stops the build when a kind is added without a name or the reverse. It compares only the
    // sizes, so two names in swapped places still compile.
    static_assert(std::size(names) == static_cast<std::size_t>(Kind::count));
    return names[static_cast<int>(k)];
}

// Hands the job to the client function of its kind. The generator belongs to the calling worker
// thread and goes only to the kinds that take one; the others depend on the variant alone. The
// switch has no default label, so a compiler that warns about unhandled enumerators points at a
// newly added kind.
Outcome Storm::run(const Job& job, std::mt19937_64& random)
{
    switch (job.kind)
    {
    case Kind::good: return good(job.variant);
    case Kind::garbage: return garbage(job.variant, random);
    case Kind::tlsGarbage: return tlsGarbage(job.variant, random);
    case Kind::quitter: return quitter(job.variant, random);
    case Kind::slow: return slow(job.variant);
    case Kind::refusedGreeting: return refusedGreeting(job.variant);
    case Kind::wrongPassword: return wrongPassword(job.variant);
    case Kind::overlong: return overlong(job.variant);
    case Kind::slowReaderKeyUpdates: return slowReaderKeyUpdates(job.variant);
    case Kind::expensiveHello: return expensiveHello(job.variant);
    case Kind::fireHose: return fireHose(job.variant);
    case Kind::slowProxyHeader: return slowProxyHeader(job.variant, random);
    case Kind::oversizedProxyHeader: return oversizedProxyHeader(job.variant, random);
    case Kind::garbageProxyHeader: return garbageProxyHeader(job.variant, random);
    case Kind::badCertificate: return badCertificate(job.variant);
    case Kind::browser: return browser(job.variant);
    case Kind::scanner: return scanner(job.variant, random);
    case Kind::stalledFallback: return stalledFallback(job.variant);
    case Kind::passthrough: return passthroughClient(job.variant, random);
    case Kind::otherServerName: return otherServerName(job.variant);
    case Kind::tricklingHello: return tricklingHello(job.variant, random);
    case Kind::backendDown: return backendDown(job.variant);
    case Kind::udpGood: return udpGood(job.variant);
    case Kind::udpFlood: return udpFlood(job.variant);
    case Kind::udpManyDestinations: return udpManyDestinations(job.variant);
    case Kind::udpOtherAddress: return udpOtherAddress(job.variant);
    case Kind::udpOtherPort: return udpOtherPort(job.variant);
    case Kind::udpIdle: return udpIdle(job.variant);
    case Kind::udpHangingName: return udpHangingName(job.variant);
    case Kind::udpStranger: return udpStranger(job.variant);
    case Kind::manyAddresses: return manyAddresses(job.variant);
    case Kind::ipv6Request: return ipv6Request(job.variant);
    case Kind::silentAddresses: return silentAddresses(job.variant);
    case Kind::count: break;
    }
    // Reached for Kind::count or a value outside the enumeration. makeJobs stops before
    // Kind::count and so produces neither.
    return {};
}


// The results of one round. The worker threads of runJobs share it and write to it only under that
// function's mutex; after the join it is read without a lock.
struct Tally
{
    // Both arrays are indexed by the value of Kind, and the braces start them at zero.
    std::array<std::uint64_t, static_cast<int>(Kind::count)> runs{}, failures{};
    std::uint64_t bytesChecked = 0;
    // Holds at most ten entries, in the order the clients finished, so two runs with the same seed
    // may list different ones.
    std::vector<std::string> firstFailures;
};

// Runs every job once on the given number of threads and returns when all are done. The jobs are
// taken by value because they are shuffled here. With zero threads no job runs and the tally stays
// empty.
Tally runJobs(Storm& storm, std::vector<Job> jobs, unsigned threads, std::uint64_t seed)
{
    // The seed fixes the order in which jobs are handed out, but not which thread takes one or how
    // the clients overlap in time.
    std::mt19937_64 shuffler(seed);
    std::shuffle(jobs.begin(), jobs.end(), shuffler);
    Tally tally;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            // One generator per thread, because a shared one would be a data race. Multiplying
            // keeps the seeds of neighbouring rounds apart: with 8 threads, seed 1 gives 7919 to
            // 7926 and seed 2 gives 15838 to 15845.
            std::mt19937_64 random(seed * 7919 + i);
            // The atomic increment gives each index to exactly one thread. The job list no longer
            // changes at this point, so it can be read without the lock. Each thread leaves the
            // loop on its first index past the end.
            for (std::size_t j; (j = next++) < jobs.size();)
            {
                Outcome o = storm.run(jobs[j], random);
                // Taken only after the client has finished, so that clients run at the same time
                // and just the bookkeeping waits its turn.
                std::lock_guard lock(mutex);
                const int k = static_cast<int>(jobs[j].kind);
                ++tally.runs[k];
                tally.bytesChecked += o.bytesChecked;
                if (!o.ok)
                {
                    ++tally.failures[k];
                    if (tally.firstFailures.size() < 10)
                        tally.firstFailures.push_back(std::string(kindName(jobs[j].kind)) + " #" +
                                                      std::to_string(jobs[j].variant) + ": " + o.why);
                }
            }
        });
    // The workers hold references to the locals of this function, so all of them must end before
    // it returns.
    for (auto& w : workers)
        w.join();
    return tally;
}

/// Client certificates refused so far, by reason: the proxy's trace lines,
/// and its counter when it has a metrics endpoint.
struct Refusals
{
    std::map<std::string, long> lines;   ///< by the reason the line gives
    std::map<std::string, long> counted; ///< by the counter's label
};

/// The samples of one labelled series of the proxy's /metrics, by label
/// value; `series` is the name and the label up to its value's quote.
std::map<std::string, long> scrapeSeries(std::uint16_t metricsPort, const std::string& series)
{
    std::map<std::string, long> counted;
    // One request with a five second limit. The body is then read line by line as the text format
    // of metrics, one sample per line.
    const http::Reply reply = http::parse(
        http::fetch(ipv4Address("127.0.0.1", metricsPort), http::getRequest("/metrics"), 5s));
    std::istringstream lines(reply.body);
    for (std::string line; std::getline(lines, line);)
    {
        // With a series ending in reason=" the sample line reason="expired"} 3 gives the key
        // expired, and the number starts three characters after the closing quote. This needs the
        // label to be the last one of the sample. Comment lines do not begin with the series and
        // are passed over.
        const auto close = line.find("\"} ", series.size());
        if (line.rfind(series, 0) == 0 && close != std::string::npos)
            counted[line.substr(series.size(), close - series.size())] =
                static_cast<long>(std::stod(line.substr(close + 3)));
    }
    return counted;
}

// Both maps are totals since the proxy started writing them, so a single snapshot says nothing
// about one round; refusalsMatch needs two.
Refusals refusalsSoFar(const Target& t, std::uint16_t metricsPort)
{
    Refusals r{linesAfter(t.trace, "Client certificate refused: "), {}};
    // Port 0 stands for a proxy without a metrics endpoint; the map then stays empty and the
    // counter is not judged.
    if (metricsPort != 0)
        r.counted = scrapeSeries(metricsPort, "tlsocks_client_certificates_refused_total{reason=\"");
    return r;
}

/// Whether the refusals since `before` are the `clients` bad-certificate
/// clients of the measured round, each once and for its reason, in the
/// trace and (with a metrics endpoint) in the counter; no other client's.
bool refusalsMatch(std::uint64_t clients, const Refusals& before, const Refusals& after, bool counted)
{
    // The expected figures, built by asking certificateRefusal for the same variants the measured
    // round ran. The trace and the counter name a refusal differently, hence two maps.
    std::map<std::string, long> lines, labels;
    for (std::uint64_t v = 0; v < clients; ++v)
    {
        ++lines[certificateRefusal(v).reason];
        ++labels[certificateRefusal(v).label];
    }
    // Keeps only the names whose figure changed, since an entry with zero growth would spoil the
    // comparison of whole maps. A name that is new counts from 0: from a=3, b=2 to a=5, b=2, c=1
    // the result is a=2, c=1.
    auto since = [](const std::map<std::string, long>& then, const std::map<std::string, long>& now) {
        std::map<std::string, long> grown;
        for (const auto& [name, n] : now)
            if (const auto old = then.find(name); n != (old == then.end() ? 0 : old->second))
                grown[name] = n - (old == then.end() ? 0 : old->second);
        return grown;
    };
    auto print = [](const char* what, const std::map<std::string, long>& by) {
        std::string text;
        for (const auto& [name, n] : by)
            text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
        std::printf("  certificates refused, %s: %s\n", what, text.empty() ? "none" : text.c_str());
    };
    const auto traced = since(before.lines, after.lines);
    const auto metered = since(before.counted, after.counted);
    // Nothing was sent and nothing was refused, so there is nothing to print. If something was
    // refused although no such client ran, the code goes on, prints it and fails against the empty
    // expected maps.
    if (clients == 0 && traced.empty() && metered.empty())
        return true;
    print("trace lines", traced);
    if (counted)
        print("counter", metered);
    // Comparing whole maps checks names as well as numbers, so a refusal for an unexpected reason
    // fails even when the sum is right.
    return traced == lines && (!counted || metered == labels);
}

/// What the proxy and the storm's servers have said so far of the
/// connections that go to the website or are passed on by name.
struct PortShare
{
    std::map<std::string, long> fallbackLines;  ///< "ProxySession::connectFallback" + ("" or " inner")
    std::map<std::string, long> passLines;      ///< "ProxySession::connectPassthrough" + ...
    std::map<std::string, long> fallbackFailed; ///< by reason
    std::map<std::string, long> passFailed;     ///< by reason
    std::map<std::string, long> outcomes;       ///< access lines by outcome
    std::map<std::string, long> ended;          ///< tlsocks_sessions_ended_total by outcome
    // Counted by the storm's own servers rather than reported by the proxy, which gives an
    // independent check of the proxy's figures.
    std::uint64_t webConnections = 0, answered = 0, echoConnections = 0;
};

// Totals over the whole file, keyed by the word after the field name. A file that cannot be opened
// gives an empty map.
std::map<std::string, long> accessOutcomes(const std::string& file)
{
    std::map<std::string, long> counts;
    std::ifstream in(file);
    // The 9 is the length of the searched text with its leading space and equals sign. If the
    // outcome ends the line, the search for the next space finds nothing, the length becomes huge
    // and substr cuts it at the end of the line.
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find(" outcome="); at != std::string::npos)
            ++counts[line.substr(at + 9, line.find(' ', at + 9) - at - 9)];
    return counts;
}

/// Waits (at most 10 s) until the access log has a line per destroyed session.
void waitForAccessLines(const std::string& file, long sessions)
{
    // Fifty pauses of 200 ms make up the ten seconds. Running out of time is not reported here;
    // the missing lines show up later as figures below the expected ones.
    for (int i = 0; i < 50; ++i)
    {
        long lines = 0;
        // Opened anew on each pass, so that lines appended since the last count are seen from a
        // fresh stream.
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            ++lines;
        if (lines >= sessions)
            return;
        std::this_thread::sleep_for(200ms);
    }
}

PortShare portShareSoFar(const Target& t, std::uint16_t metricsPort, const std::string& accessLog,
                         const SharedPort* shared)
{
    PortShare p;
    // Without a shared port the snapshot stays all zero, and stormMode skips the comparison as
    // well.
    if (shared == nullptr)
        return p;
    // linesAfter groups the lines by the text that follows the marker. One marker therefore yields
    // the plain lines under the empty key and the others under " inner", with the leading space.
    p.fallbackLines = linesAfter(t.trace, "ProxySession::connectFallback");
    p.passLines = linesAfter(t.trace, "ProxySession::connectPassthrough");
    p.fallbackFailed = linesAfter(t.trace, "Fallback connection failed: ");
    p.passFailed = linesAfter(t.trace, "Passthrough connection failed: ");
    if (!accessLog.empty())
        p.outcomes = accessOutcomes(accessLog);
    if (metricsPort != 0)
        p.ended = scrapeSeries(metricsPort, "tlsocks_sessions_ended_total{outcome=\"");
    p.webConnections = shared->web.accepted();
    p.answered = shared->web.answered;
    p.echoConnections = shared->passEcho.accepted();
    return p;
}

/// Whether the measured round's fallbacks and passed-on connections are
/// exactly its clients of those kinds, in the trace, the access log, the
/// counter and at the storm's servers; and the stalled uploads were held
/// back with the proxy's memory bounded.
bool portShareMatches(const std::array<std::uint64_t, static_cast<int>(Kind::count)>& counts,
                      const PortShare& before, const PortShare& after, const SharedPort& shared, long rssBefore,
                      long stallRssBoundKb, bool counted, bool logged, bool permissive)
{
    // Converts to the signed type used by the differences below, so that expected and measured
    // figures compare without mixing signs.
    auto count = [&](Kind k) { return static_cast<long>(counts[static_cast<int>(k)]); };
    long scanners = 0, requests = 0;
    // A scanner variant that speaks SOCKS is not expected at the website, so only the others count
    // as fallbacks.
    for (std::uint64_t v = 0; v < counts[static_cast<int>(Kind::scanner)]; ++v)
        scanners += scannerSpeaksSocks(v) ? 0 : 1;
    // Six of every 18 variants, 6 to 11, are expected to make two requests, the rest one. With 20
    // browsers, variants 6 to 11 add six requests, which makes 26.
    for (std::uint64_t v = 0; v < counts[static_cast<int>(Kind::browser)]; ++v)
        requests += v / 6 % 3 == 1 ? 2 : 1;
    // How many refused greetings end at the website depends on the permissive setting, which must
    // be the same one the Storm object was given.
    long versionFour = 0;
    for (std::uint64_t v = 0; v < counts[static_cast<int>(Kind::refusedGreeting)]; ++v)
        versionFour += greetingFallsBack(v, permissive) ? 1 : 0;
    const long fallbacks = count(Kind::browser) + scanners + count(Kind::stalledFallback) + versionFour;
    const long passed = count(Kind::passthrough);
    const long down = count(Kind::backendDown);
    // Growth of one key between two snapshots. A key missing from either map counts as 0, so the
    // first line of its sort is counted in full.
    auto grown = [](const std::map<std::string, long>& then, const std::map<std::string, long>& now,
                    const std::string& key) {
        const auto a = then.find(key);
        const auto b = now.find(key);
        return (b == now.end() ? 0 : b->second) - (a == then.end() ? 0 : a->second);
    };
    // Adds up all reasons, because only the number of failures is expected and not their wording.
    auto total = [](const std::map<std::string, long>& by) {
        long n = 0;
        for (const auto& [reason, k] : by)
            n += k;
        return n;
    };
    bool right = true;
    // Prints the figure whether or not it fits and only then updates the verdict, so one mismatch
    // does not hide the figures after it.
    auto expect = [&](const char* what, long got, long want) {
        std::printf("  %-44s %6ld (expected %ld)\n", what, got, want);
        right = right && got == want;
    };
    std::printf("  port shared with a website:\n");
    expect("\"ProxySession::connectFallback\" lines", grown(before.fallbackLines, after.fallbackLines, ""), fallbacks);
    expect("\"ProxySession::connectFallback inner\" lines", grown(before.fallbackLines, after.fallbackLines, " inner"),
           fallbacks);
    // A client whose target port is closed also starts a passed-on connection, so it counts here.
    // With 10 passed on and 3 down, 13 lines are expected, while the outcomes further down split
    // them into 10 and 3.
    expect("\"ProxySession::connectPassthrough\" lines", grown(before.passLines, after.passLines, ""), passed + down);
    expect("\"ProxySession::connectPassthrough inner\" lines", grown(before.passLines, after.passLines, " inner"),
           passed + down);
    expect("\"Fallback connection failed\" lines", total(after.fallbackFailed) - total(before.fallbackFailed), 0);
    expect("\"Passthrough connection failed\" lines", total(after.passFailed) - total(before.passFailed), down);
    for (const auto& [reason, n] : after.passFailed)
        std::printf("    Passthrough connection failed: %s (%ld in all rounds)\n", reason.c_str(), n);
    if (logged)
    {
        expect("access lines outcome=fallback", grown(before.outcomes, after.outcomes, "fallback"), fallbacks);
        expect("access lines outcome=passthrough", grown(before.outcomes, after.outcomes, "passthrough"), passed);
        expect("access lines outcome=error:backend", grown(before.outcomes, after.outcomes, "error:backend"), down);
    }
    if (counted)
    {
        expect("sessions ended, outcome=\"fallback\"", grown(before.ended, after.ended, "fallback"), fallbacks);
        expect("sessions ended, outcome=\"passthrough\"", grown(before.ended, after.ended, "passthrough"), passed);
        expect("sessions ended, outcome=\"backend-failed\"", grown(before.ended, after.ended, "backend-failed"), down);
    }
    expect("web server connections", static_cast<long>(after.webConnections - before.webConnections), fallbacks);
    expect("web server requests answered", static_cast<long>(after.answered - before.answered), requests);
    expect("echo connections (passed on)", static_cast<long>(after.echoConnections - before.echoConnections),
           passed);
    // Over all rounds: never a wrong header, never a SOCKS5 client.
    expect("web server: bad PROXY headers (all rounds)", static_cast<long>(shared.web.badHeaders.load()), 0);
    // Compared as totals and not as growth: the right number is 0 from the start, so an error
    // during warm-up must fail the run too.
    expect("web server: wrong client named (all rounds)", static_cast<long>(shared.web.wrongClient.load()), 0);
    expect("web server: first byte 05 (all rounds)", static_cast<long>(shared.web.socksSeen.load()), 0);
    if (count(Kind::stalledFallback) > 0)
    {
        // The highest resident size noted while uploads were stalled. It is set against the
        // baseline taken after the warm-up, so the bound limits the growth and not the size
        // itself.
        const long peak = shared.peakRssKb.load();
        std::printf("  stalled uploads: %s to %s taken of %s each; proxy RSS at the stalls up to %ld kB "
                    "(%+ld kB, bound %ld kB)\n",
                    mb(static_cast<double>(shared.leastTaken.load())).c_str(),
                    mb(static_cast<double>(shared.mostTaken.load())).c_str(),
                    mb(static_cast<double>(stallUploadBytes)).c_str(), peak, peak - rssBefore, stallRssBoundKb);
        right = right && peak - rssBefore <= stallRssBoundKb;
    }
    return right;
}

/// What the proxy has said so far of the UDP associations: its drop and
/// association counters, its idle trace lines, the access lines of
/// associations and their outcomes.
struct UdpShare
{
    std::map<std::string, long> dropped;      ///< tlsocks_udp_datagrams_dropped_total by reason
    std::map<std::string, long> associations; ///< tlsocks_udp_associations_total by form
    long idleLines = 0;                       ///< "UDP association idle timed out"
    long udpLines = 0;                        ///< access lines with step=udp
    long idleOutcomes = 0;                    ///< ... of them with outcome=timeout:idle
    long refusedOutcomes = 0;                 ///< access lines with outcome=error:connection-refused
};

// Collects totals from three sources: the metrics, the trace and the access log. A source that is
// not configured leaves its fields at zero, and udpMatches does not judge those from the metrics
// or the log.
UdpShare udpShareSoFar(const Target& t, std::uint16_t metricsPort, const std::string& accessLog,
                       const UdpServers* udp)
{
    UdpShare u;
    if (udp == nullptr)
        return u;
    if (metricsPort != 0)
    {
        u.dropped = scrapeSeries(metricsPort, "tlsocks_udp_datagrams_dropped_total{reason=\"");
        u.associations = scrapeSeries(metricsPort, "tlsocks_udp_associations_total{form=\"");
    }
    // Only lines that end right after the phrase are counted; a line with more text behind it has
    // a non-empty key and adds 0.
    for (const auto& [rest, n] : linesAfter(t.trace, "UDP association idle timed out"))
        u.idleLines += rest.empty() ? n : 0;
    std::ifstream in(accessLog);
    for (std::string line; !accessLog.empty() && std::getline(in, line);)
    {
        // The space at the end of the searched text makes the whole value match and not just its
        // beginning. This count covers lines of any step, because the clients it is compared with
        // use CONNECT.
        u.refusedOutcomes += line.find(" outcome=error:connection-refused ") != std::string::npos ? 1 : 0;
        if (line.find(" step=udp ") != std::string::npos)
        {
            ++u.udpLines;
            u.idleOutcomes += line.find(" outcome=timeout:idle ") != std::string::npos ? 1 : 0;
        }
    }
    return u;
}

/// Whether the measured round's associations and drops are what its UDP
/// clients caused: exactly, but for the rate's drops, which are at least
/// what the floods in the stream could not have passed and at most all
/// they sent; and nothing forbidden ever reached the echo.
bool udpMatches(const std::array<std::uint64_t, static_cast<int>(Kind::count)>& counts, const UdpShare& before,
                const UdpShare& after, const UdpServers& udp, bool counted, bool logged)
{
    auto grown = [](const std::map<std::string, long>& then, const std::map<std::string, long>& now,
                    const std::string& key) {
        const auto a = then.find(key);
        const auto b = now.find(key);
        return (b == now.end() ? 0 : b->second) - (a == then.end() ? 0 : a->second);
    };
    long clients = 0;
    // Sums a range of the enumeration, so the UDP kinds must stay next to each other from udpGood
    // to udpStranger. A kind placed between them would be expected to obtain an association.
    for (int k = static_cast<int>(Kind::udpGood); k <= static_cast<int>(Kind::udpStranger); ++k)
        clients += static_cast<long>(counts[k]);
    const long idle = static_cast<long>(counts[static_cast<int>(Kind::udpIdle)]);
    bool right = true;
    auto expect = [&](const char* what, long got, long want) {
        std::printf("  %-48s %6ld (expected %ld)\n", what, got, want);
        right = right && got == want;
    };
    std::printf("  UDP associations:\n");
    // The left side is what the clients themselves noted. It fits the counts of a single round
    // because stormMode calls newRound before the measured one.
    expect("associations granted (clients)", static_cast<long>(udp.streamForms + udp.relayForms), clients);
    expect("\"UDP association idle timed out\" lines", after.idleLines - before.idleLines, idle);
    expect("idle ends seen by the clients", static_cast<long>(udp.idleEnded.load()), idle);
    if (logged)
    {
        expect("access lines step=udp", after.udpLines - before.udpLines, clients);
        expect("access lines step=udp outcome=timeout:idle", after.idleOutcomes - before.idleOutcomes, idle);
        // The CONNECT clients of every third variant reach only refusing addresses.
        long refused = 0;
        // Every third variant, starting at 2, counts as refused. With seven clients of one kind
        // these are variants 2 and 5; each kind is counted from 0 on its own.
        for (const Kind k : {Kind::manyAddresses, Kind::ipv6Request})
            for (std::uint64_t v = 0; v < counts[static_cast<int>(k)]; ++v)
                refused += v % 3 == 2 ? 1 : 0;
        expect("access lines outcome=error:connection-refused", after.refusedOutcomes - before.refusedOutcomes,
               refused);
    }
    if (counted)
    {
        expect("associations counted, form=\"stream\"", grown(before.associations, after.associations, "stream"),
               static_cast<long>(udp.streamForms));
        expect("associations counted, form=\"relay-port\"",
               grown(before.associations, after.associations, "relay-port"), static_cast<long>(udp.relayForms));
        // These reasons have an exact expected number, noted by the clients as they caused the
        // drops. The rate is left out of the list because only a range can be given for it.
        for (const auto& [reason, want] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"destinations", udp.destinations},
                 {"source", udp.source},
                 {"lookup", udp.lookup},
                 {"unknown-source", udp.unknownSource}})
            expect(("dropped, reason=\"" + reason + "\"").c_str(), grown(before.dropped, after.dropped, reason),
                   static_cast<long>(want));
        const long rate = grown(before.dropped, after.dropped, "rate");
        std::printf("  %-48s %6ld (expected %llu to %llu)\n", "dropped, reason=\"rate\"", rate,
                    static_cast<unsigned long long>(udp.rateAtLeast.load()),
                    static_cast<unsigned long long>(udp.rateAtMost.load()));
        right = right && rate >= static_cast<long>(udp.rateAtLeast) && rate <= static_cast<long>(udp.rateAtMost);
        // Prints every reason the proxy reports, including those that no check above covers, as a
        // help when a run fails.
        for (const auto& [reason, n] : after.dropped)
            std::printf("    dropped, reason=\"%s\": %ld in all rounds\n", reason.c_str(), n);
    }
    // Over all rounds: nothing tagged forbidden reached the echo.
    expect("forbidden datagrams at the echo (all rounds)", static_cast<long>(udp.echo.forbidden.load()), 0);
    std::printf("  UDP echo: %llu datagrams in all rounds; name server: %llu queries\n",
                static_cast<unsigned long long>(udp.echo.received.load()),
                static_cast<unsigned long long>(udp.names.queries.load()));
    return right;
}

// Numbers the clients of each kind separately from the base: three clients with base 1000000 get
// variants 1000000 to 1000002. The list comes out grouped by kind, and runJobs mixes it.
std::vector<Job> makeJobs(const std::array<std::uint64_t, static_cast<int>(Kind::count)>& counts,
                          std::uint64_t variantBase)
{
    std::vector<Job> jobs;
    for (int k = 0; k < static_cast<int>(Kind::count); ++k)
        for (std::uint64_t v = 0; v < counts[k]; ++v)
            jobs.push_back({static_cast<Kind>(k), variantBase + v});
    return jobs;
}

// Returns 0 for a pass, 1 for a failed run and 2 when the storm's own setup is wrong, before any
// client has started.
int stormMode(const Options& o)
{
    Target t = targetFrom(o);
    // Filled by position, so the options must stand in the order of Kind. Leaving one out still
    // compiles: the later ones move up a place and the last becomes 0. The defaults add up to 396
    // clients, all of kinds that need no special proxy settings.
    std::array<std::uint64_t, static_cast<int>(Kind::count)> counts{
        o.number("good", 40),         o.number("garbage", 40),  o.number("tls-garbage", 60),
        o.number("quit", 120),        o.number("slow", 10),     o.number("refused", 30),
        o.number("wrong", 30),        o.number("long", 24),
        o.number("slow-reader", 8),   o.number("dear-hello", 30),  o.number("fire-hose", 4),
        // Only against a proxy that reads PROXY headers.
        o.number("header-slow", 0),   o.number("header-long", 0),   o.number("header-garbage", 0),
        // Only against a proxy that asks for client certificates.
        o.number("bad-cert", 0),
        // Only against a proxy that shares its port with a website.
        o.number("browser", 0),       o.number("scanner", 0),      o.number("stalled-fallback", 0),
        o.number("passthrough", 0),   o.number("other-name", 0),   o.number("trickle", 0),
        o.number("backend-down", 0),
        // Only against a proxy that serves UDP ASSOCIATE.
        o.number("udp-good", 0),      o.number("udp-flood", 0),    o.number("udp-spread", 0),
        o.number("udp-other-address", 0), o.number("udp-other-port", 0), o.number("udp-idle", 0),
        o.number("udp-hanging-name", 0),  o.number("udp-stranger", 0),
        // Only against a proxy that races addresses and takes IPv6 requests,
        // with the storm's name server (they share the UDP servers).
        o.number("many-addresses", 0),    o.number("ipv6-request", 0),  o.number("silent-addresses", 0)};
    const auto threads = static_cast<unsigned>(o.number("threads", 8));
    const std::uint64_t relayBytes = o.number("relay-bytes", 1 << 20);
    const std::uint64_t seed = o.number("seed", 1);
    const long rssBoundKb = static_cast<long>(o.number("rss-bound-kb", 2048));

    // Both servers must exist before the Storm object, which is given their ports.
    Destination echo(Destination::Kind::echo);
    Destination download(Destination::Kind::download, slowDownloadBytes);
    Storm storm(t, echo.port(), download.port(), relayBytes, o.number("permissive", 0) != 0,
                o.number("error-replies", 0) != 0);
    if (const std::string folder = o.text("client-certs", ""); !folder.empty())
    {
        try
        {
            storm.badCertificatesFrom(folder);
        }
        catch (const std::runtime_error& e)
        {
            std::fprintf(stderr, "storm: %s\n", e.what());
            return 2;
        }
    }
    // Port 0 turns off every check against the proxy's counters; the trace and the clients are
    // still judged.
    const auto metricsPort = static_cast<std::uint16_t>(o.number("metrics-port", 0));
    // The web server behind --fallback and the echo behind --pass-sni, on
    // the ports the proxy was told.
    std::unique_ptr<SharedPort> shared;
    if (o.number("web-port", 0) != 0)
    {
        // The proxy's port is stored in network byte order and is converted for use as a plain
        // number.
        shared = std::make_unique<SharedPort>(ntohs(t.proxy.sin_port));
        shared->handshakeLimit = o.number("handshake-limit", 0);
        if (!shared->web.listenOn(static_cast<std::uint16_t>(o.number("web-port", 0))) ||
            !shared->passEcho.listenOn(static_cast<std::uint16_t>(o.number("pass-port", 0))))
        {
            std::fprintf(stderr, "storm: cannot listen on --web-port or --pass-port\n");
            return 2;
        }
        storm.sharePort(shared.get());
    }
    const std::string accessLog = o.text("access-log", "");
    // The UDP echo, the name server the proxy was told (--name-server), the
    // silent destinations, and the proxy's UDP limits.
    std::unique_ptr<UdpServers> udp;
    // One option switches on the echo, the name server and the silent destinations together, since
    // they live in one object.
    if (o.number("name-port", 0) != 0)
    {
        try
        {
            udp = std::make_unique<UdpServers>(static_cast<std::uint16_t>(o.number("name-port", 0)));
        }
        catch (const std::runtime_error& e)
        {
            std::fprintf(stderr, "storm: %s\n", e.what());
            return 2;
        }
        // The expected drops and idle ends follow from these three values, so they have to equal
        // the limits the proxy runs with.
        udp->rate = o.number("udp-rate", 200);
        udp->maxDestinations = o.number("udp-max-destinations", 16);
        udp->idleSeconds = o.number("udp-idle-timeout", 3);
        if (counts[static_cast<int>(Kind::silentAddresses)] != 0 && !udp->silenceAddresses(echo.port()))
        {
            std::fprintf(stderr, "storm: cannot listen on 127.0.2.1-%zu\n", silentAddressCount);
            return 2;
        }
        storm.serveUdp(udp.get());
    }
    else if (std::any_of(counts.begin() + static_cast<int>(Kind::udpGood), counts.end(), [](auto n) { return n != 0; }))
    {
        // The condition covers all kinds from udpGood to the end of the array. A new kind that
        // needs none of these servers therefore belongs before udpGood.
        std::fprintf(stderr, "storm: the UDP and the many-address kinds need --name-port\n");
        return 2;
    }
    // Lookups hang while a round runs; once its clients are gone they are
    // answered, so that the proxy's name server socket closes before its
    // descriptors are counted.
    auto round = [&](std::uint64_t variantBase, std::uint64_t roundSeed) {
        if (udp)
            udp->names.hold();
        Tally tally = runJobs(storm, makeJobs(counts, variantBase), threads, roundSeed);
        if (udp)
        {
            settle(t);
            udp->names.release();
        }
        return tally;
    };

    // Warm-up rounds of the same mix, so that allocator pools (and, under
    // AddressSanitizer, its quarantine), TLS tables and the resolver threads
    // exist before the baseline is taken.
    const std::uint64_t warmUps = o.number("warm-up-rounds", 1);
    // Variants start at 1000000, 2000000 and so on, with seeds of their own, so warm-up clients do
    // not share variants with the measured round as long as a kind has fewer than a million
    // clients.
    for (std::uint64_t warmUp = 0; warmUp < warmUps; ++warmUp)
        round(1000000 * (warmUp + 1), seed + 1 + warmUp);
    // The baseline. It is taken after settle, and all the snapshots below belong to the same quiet
    // moment; a client running between them would be counted in some and not in others.
    ProcessFigures before = settle(t);
    auto [created0, destroyed0] = sessionCounts(t.trace);
    const Refusals refused0 = refusalsSoFar(t, metricsPort);
    const PortShare shared0 = portShareSoFar(t, metricsPort, accessLog, shared.get());
    const UdpShare udp0 = udpShareSoFar(t, metricsPort, accessLog, udp.get());
    if (udp)
        udp->newRound();
    if (shared)
    {
        // Starts at the largest value so that the first stalled upload lowers it, while the other
        // two start at 0 and are raised. This drops what the warm-up rounds left there.
        shared->leastTaken = ~0ull;
        shared->mostTaken = 0;
        shared->peakRssKb = 0;
    }

    const auto started = Clock::now();
    Tally tally = round(0, seed);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ProcessFigures after = settle(t, before.descriptors);
    auto [created, destroyed] = sessionCounts(t.trace);
    const Refusals refused = refusalsSoFar(t, metricsPort);
    // The trace shows a session's end before its access line is sure to be in the file, so the
    // wait must come before the two snapshots that read the log. Both numbers are totals over all
    // rounds.
    if (!accessLog.empty())
        waitForAccessLines(accessLog, destroyed);
    const PortShare sharedAfter = portShareSoFar(t, metricsPort, accessLog, shared.get());
    const UdpShare udpAfter = udpShareSoFar(t, metricsPort, accessLog, udp.get());
    const bool alive = processAlive(t.pid);

    // The 0ull makes the sum 64 bits wide; a plain 0 would add up in int.
    std::printf("storm: %zu clients in %.1f s, %u at a time, seed %llu\n",
                static_cast<std::size_t>(std::accumulate(counts.begin(), counts.end(), 0ull)), seconds,
                threads, static_cast<unsigned long long>(seed));
    std::uint64_t failures = 0;
    for (int k = 0; k < static_cast<int>(Kind::count); ++k)
    {
        if (counts[k] == 0)
            continue;
        std::printf("  %-28s %6llu run, %llu failed\n", kindName(static_cast<Kind>(k)),
                    static_cast<unsigned long long>(tally.runs[k]),
                    static_cast<unsigned long long>(tally.failures[k]));
        failures += tally.failures[k];
    }
    for (const auto& f : tally.firstFailures)
        std::printf("  failure: %s\n", f.c_str());
    std::printf("  bytes checked byte for byte: %llu (%s)\n",
                static_cast<unsigned long long>(tally.bytesChecked), mb(static_cast<double>(tally.bytesChecked)).c_str());
    std::printf("  sessions created %ld, destroyed %ld (storm alone: %ld created)\n", created, destroyed,
                created - created0);
    printFigures("  proxy before (after warm-up)", before);
    printFigures("  proxy after", after);
    // Signed, so a proxy that has shrunk gives a negative growth and stays within the bound.
    const long rssGrowth = after.rssKb - before.rssKb;
    std::printf("  RSS growth %ld kB (bound %ld kB), descriptors %+ld\n", rssGrowth, rssBoundKb,
                after.descriptors - before.descriptors);

    const bool refusalsRight =
        refusalsMatch(counts[static_cast<int>(Kind::badCertificate)], refused0, refused, metricsPort != 0);

    // Without a shared port the left side already decides, so the pointer is dereferenced only
    // when it is set. The UDP check below works the same way.
    const bool portShareRight =
        !shared || portShareMatches(counts, shared0, sharedAfter, *shared, before.rssKb,
                                    static_cast<long>(o.number("stall-rss-bound-kb", 49152)), metricsPort != 0,
                                    !accessLog.empty(), o.number("permissive", 0) != 0);

    const bool udpRight = !udp || udpMatches(counts, udp0, udpAfter, *udp, metricsPort != 0, !accessLog.empty());

    // Sessions are compared over the whole trace, so one left over from a warm-up round fails too.
    // Requiring new sessions catches a run in which no client reached the proxy. Descriptors must
    // be equal, so fewer than before also fails, while memory has a margin: from 30000 to 31500 kB
    // is a growth of 1500 and passes the default 2048.
    bool pass = alive && failures == 0 && created == destroyed && created - created0 > 0 &&
                after.descriptors == before.descriptors && rssGrowth <= rssBoundKb && refusalsRight &&
                portShareRight && udpRight;
    (void)destroyed0;
    std::printf("storm: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}
} // namespace storm
