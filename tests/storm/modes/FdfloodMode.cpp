/*
 * Floods the proxy with idle connections to use up its descriptors, then checks that it neither
 * burns CPU nor harms a relay opened earlier, and that it serves a new client once the flood is
 * gone. The proxy must run with a descriptor limit below the flood size for this to exhaust it.
 * The first relay has to be open and proven before the flood starts, because it is reused during
 * the exhaustion.
 */
#include "Modes.hpp"

namespace storm
{
int fdfloodMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const std::size_t floodSize = o.number("flood", 400);
    const auto seconds = static_cast<int>(o.number("seconds", 5));
    Destination echo(Destination::Kind::echo);
    std::string why;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);

    TlsClient existing;
    if (!openRelay(existing, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
        return std::printf("fdflood: first relay failed: %s\n", why.c_str()), 1;
    existing.setNonBlocking();
    Exchange first(existing.ssl(), 1, 65536, 65536);
    if (!first.runAlone(existing.fd(), 10s))
        return std::printf("fdflood: first relay did not carry bytes\n"), 1;
    ProcessFigures before = readProcess(t.pid);

    // Idle connections that never speak: each accepted one costs the proxy a
    // descriptor until it runs out.
    std::vector<int> flood;
    for (std::size_t i = 0; i < floodSize; ++i)
    {
        // Non-blocking, so connect returns at once even when the proxy no longer accepts; its
        // result is not needed.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        connect(fd, reinterpret_cast<const sockaddr*>(&t.proxy), sizeof t.proxy);
        flood.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    ProcessFigures exhausted = readProcess(t.pid);
    const auto cpuStart = readProcess(t.pid).cpuTicks;
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpuEnd = readProcess(t.pid).cpuTicks;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    // Ticks become seconds, then a share of the wall time: 10 ticks at 100 per second over 5 s
    // give 2 %.
    const double cpuPercent = 100.0 * static_cast<double>(cpuEnd - cpuStart) / static_cast<double>(ticksPerSecond) / wall;

    Exchange during(existing.ssl(), 2, 1 << 20, 1 << 20);
    const bool relayOk = during.runAlone(existing.fd(), 30s);

    for (int fd : flood)
        close(fd);
    const auto closed = Clock::now();
    bool recovered = false;
    double recoverySeconds = 0;
    // The 20 s bound is tested only between attempts, so one already running may end later. Each
    // failed client is destroyed before the next try.
    while (!recovered && Clock::now() - closed < 20s)
    {
        TlsClient fresh;
        if (openRelay(fresh, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
        {
            fresh.setNonBlocking();
            Exchange e(fresh.ssl(), 3, 65536, 65536);
            recovered = e.runAlone(fresh.fd(), 10s);
        }
        recoverySeconds = std::chrono::duration<double>(Clock::now() - closed).count();
        if (!recovered)
            std::this_thread::sleep_for(200ms);
    }
    existing.close();
    // The baseline was read with one relay open, which costs the proxy a client and a destination
    // socket. With that relay closed too, a baseline of 14 should fall to 12.
    ProcessFigures after = settle(t, before.descriptors - 2);
    auto [created, destroyed] = sessionCounts(t.trace);

    std::printf("fdflood: %zu idle connections opened against the proxy\n", flood.size());
    printFigures("  proxy with one relay", before);
    printFigures("  proxy flooded", exhausted);
    std::printf("  proxy CPU while out of descriptors: %.2f %% of one core over %.1f s\n", cpuPercent, wall);
    std::printf("  existing relay during exhaustion: %s\n", relayOk ? "1 MB each way byte-exact" : during.error().c_str());
    std::printf("  new client after the flood closed: %s (%.2f s)\n", recovered ? "served" : "NOT served", recoverySeconds);
    printFigures("  proxy after", after);
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    const bool pass = cpuPercent < 5.0 && relayOk && recovered && created == destroyed;
    std::printf("fdflood: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
} // namespace storm
