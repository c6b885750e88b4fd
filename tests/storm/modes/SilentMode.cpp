#include "Modes.hpp"

namespace storm
{
namespace
{
/// Good sessions (handshake, login, CONNECT, 4 KiB echoed, close) run by
/// `threads` clients for `duration`: sessions per second, and the failures.
std::pair<double, std::uint64_t> goodRate(const Target& t, std::uint16_t echoPort, unsigned threads,
                                          std::chrono::milliseconds duration, std::string& firstFailure)
{
    std::atomic<std::uint64_t> done{0}, failures{0};
    std::mutex mutex;
    const auto started = Clock::now();
    const auto until = started + duration;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            for (std::uint64_t j = 0; Clock::now() < until; ++j)
            {
                const std::string why = checkedSession(t, echoPort, 70000 + i * 100000 + j, 4096);
                if (why.empty())
                {
                    ++done;
                    continue;
                }
                ++failures;
                std::lock_guard lock(mutex);
                if (firstFailure.empty())
                    firstFailure = why;
            }
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return {static_cast<double>(done.load()) / seconds, failures.load()};
}
} // namespace

/// Opens many connections that fall silent at the start of the dialogue (no
/// TLS at all, a finished handshake, a greeting), from several loopback
/// addresses, while good clients go on. The proxy must cut every silent one
/// at its handshake limit, and serve the good ones at their usual rate.
int silentMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const std::uint64_t silentCount = o.number("silent", 2000);
    const std::uint64_t sources = o.number("sources", 20);
    const auto limit = std::chrono::seconds(o.number("handshake-limit", 10));
    const auto threads = static_cast<unsigned>(o.number("threads", 8));
    const auto measure = std::chrono::milliseconds(o.number("measure-ms", 2000));
    Destination echo(Destination::Kind::echo);

    std::string firstFailure;
    const auto [rateBefore, failuresBefore] = goodRate(t, echo.port(), threads, measure, firstFailure);
    const ProcessFigures before = settle(t);

    // The silent ones, opened from several threads so that all are open well
    // within the limit.
    std::vector<std::unique_ptr<TlsClient>> silent(silentCount);
    std::atomic<std::uint64_t> next{0}, openFailures{0};
    const auto openStarted = Clock::now();
    {
        std::vector<std::thread> openers;
        for (unsigned i = 0; i < threads; ++i)
            openers.emplace_back([&] {
                for (std::uint64_t j; (j = next++) < silentCount;)
                {
                    auto c = std::make_unique<TlsClient>();
                    const sockaddr_in source = ipv4Address("127.0.0." + std::to_string(2 + j % sources), 0);
                    bool ok = connectTcp(*c, t.proxy, &source);
                    if (ok && j % 4 >= 2)
                        ok = c->handshake();
                    if (ok && j % 4 == 3)
                        ok = c->send(socks::greeting(0x02));
                    if (!ok)
                        ++openFailures;
                    silent[j] = std::move(c);
                }
            });
        for (auto& opener : openers)
            opener.join();
    }
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStarted).count();

    // Good clients while every silent one still holds its session.
    const auto [rateDuring, failuresDuring] = goodRate(t, echo.port(), threads, measure, firstFailure);
    const bool measuredWhileHeld =
        Clock::now() - openStarted < std::chrono::duration_cast<Clock::duration>(limit);

    // Every silent one must be closed by the proxy, within the limit and a
    // margin for a loaded machine.
    std::uint64_t cut = 0;
    const auto deadline = openStarted + limit + 20s;
    for (auto& c : silent)
    {
        if (!c || c->fd() < 0)
            continue;
        pollfd p{c->fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1)
            continue;
        char byte;
        const ssize_t n = ::recv(c->fd(), &byte, 1, 0);
        // The greeting's method reply may come first: then the close.
        if (n > 0)
            c->drain(std::chrono::milliseconds(std::max<long>(1, left.count())));
        ++cut;
    }
    const double cutSeconds = std::chrono::duration<double>(Clock::now() - openStarted).count();
    silent.clear();
    const ProcessFigures after = settle(t, before.descriptors);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);

    std::printf("silent: %llu silent connections from %llu addresses, opened in %.1f s (%llu failed to open)\n",
                static_cast<unsigned long long>(silentCount), static_cast<unsigned long long>(sources), openSeconds,
                static_cast<unsigned long long>(openFailures.load()));
    std::printf("  good sessions/s: %.0f before, %.0f while the silent ones are held (%.2fx); failures %llu, %llu%s%s\n",
                rateBefore, rateDuring, rateBefore > 0 ? rateDuring / rateBefore : 0.0,
                static_cast<unsigned long long>(failuresBefore), static_cast<unsigned long long>(failuresDuring),
                firstFailure.empty() ? "" : "; first: ", firstFailure.c_str());
    std::printf("  cut by the proxy: %llu of %llu, all within %.1f s of the first open (limit %lld s)\n",
                static_cast<unsigned long long>(cut), static_cast<unsigned long long>(silentCount), cutSeconds,
                static_cast<long long>(limit.count()));
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    printFigures("  proxy before", before);
    printFigures("  proxy after", after);
    const double minRatio = static_cast<double>(o.number("min-rate-percent", 50)) / 100.0;
    const bool pass = alive && openFailures == 0 && failuresBefore == 0 && failuresDuring == 0 &&
                      measuredWhileHeld && rateDuring >= minRatio * rateBefore && cut == silentCount &&
                      created == destroyed && after.descriptors == before.descriptors;
    std::printf("silent: %s%s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)",
                measuredWhileHeld ? "" : " (the silent ones were cut before the good rate was measured)");
    return pass ? 0 : 1;
}
} // namespace storm
