/*
 * Checks that a client which stops reading makes the proxy hold back the sending side instead of
 * buffering without bound. After a warm-up and a baseline reading, one relay to a byte source is
 * opened and left unread until the source stalls, then a second relay exchanges data beside it.
 * The memory figures are read while the stalled client is still open; only afterwards are both
 * closed and the proxy left to settle.
 */
#include "Modes.hpp"

namespace storm
{
int backpressureMode(const Options& o)
{
    Target t = targetFrom(o);
    const std::uint64_t sourceBytes = o.number("bytes", 200ull << 20);
    const std::uint64_t otherBytes = o.number("other-bytes", 16ull << 20);
    Destination echo(Destination::Kind::echo);
    Destination source(Destination::Kind::source, sourceBytes);
    std::string why;

    // Warm-up: the same kinds of sessions, opened and closed.
    for (int i = 0; i < 3; ++i)
    {
        TlsClient c;
        if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
            return std::printf("backpressure: warm-up failed: %s\n", why.c_str()), 1;
        c.setNonBlocking();
        Exchange e(c.ssl(), i, otherBytes, otherBytes);
        e.runAlone(c.fd(), 60s);
    }
    ProcessFigures before = settle(t);

    TlsClient stalled;
    if (!openRelay(stalled, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), source.port()), true, why))
        return std::printf("backpressure: stalled client failed to open: %s\n", why.c_str()), 1;
    // Never read again; wait until the source can push no more.
    std::uint64_t last = 0;
    // Five equal readings in a row, about one second without progress, count as stalled. Any new
    // byte resets the count, and 100 readings cap the wait at about 20 s.
    for (int steady = 0, i = 0; steady < 5 && i < 100; ++i)
    {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t now = source.bytesOut();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    ProcessFigures stalledFigures = readProcess(t.pid);

    // Meanwhile another client relays normally.
    TlsClient other;
    bool otherOk = openRelay(other, t.proxy, t.user, t.password,
                             socks::connectIpv4(loopback(), echo.port()), true, why);
    const auto started = Clock::now();
    Exchange e(other.ssl(), 4242, otherBytes, otherBytes);
    if (otherOk)
    {
        other.setNonBlocking();
        otherOk = e.runAlone(other.fd(), 60s);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ProcessFigures during = readProcess(t.pid);
    const std::uint64_t pushedWhileStalled = source.bytesOut();

    stalled.reset();
    other.close();
    ProcessFigures after = settle(t, before.descriptors);

    // The higher of the two readings is used, so memory that rises only while the second relay
    // runs counts too: 9000 kB before, 9400 stalled and 9600 during give 600 kB, within the 1024
    // kB allowed.
    const long growth = std::max(stalledFigures.rssKb, during.rssKb) - before.rssKb;
    std::printf("backpressure: source offered %s; it could push %s before the stalled client's path filled\n",
                mb(static_cast<double>(sourceBytes)).c_str(), mb(static_cast<double>(last)).c_str());
    std::printf("  other client: %s each way %s in %.2f s%s%s\n", mb(static_cast<double>(otherBytes)).c_str(),
                otherOk ? "byte-exact" : "FAILED", seconds, otherOk ? "" : ": ", otherOk ? "" : (why + e.error()).c_str());
    std::printf("  source bytes pushed by the end: %s\n", mb(static_cast<double>(pushedWhileStalled)).c_str());
    printFigures("  proxy before", before);
    printFigures("  proxy, client stalled", stalledFigures);
    printFigures("  proxy, other relay done", during);
    printFigures("  proxy after", after);
    std::printf("  RSS growth while stalled: %ld kB\n", growth);
    // If the source got rid of everything it offered, nothing held it back, so last must stay
    // below sourceBytes.
    const bool pass = otherOk && growth < 1024 && last < sourceBytes;
    std::printf("backpressure: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
} // namespace storm
