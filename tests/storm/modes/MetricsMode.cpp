#include "Modes.hpp"
#include "support/HttpClient.hpp"

namespace storm
{
namespace
{
/// One scrape of /metrics from 127.0.0.1: the status of the answer, 0 when
/// none came within `wait`.
int scrapeStatus(const sockaddr_in& metrics, std::chrono::milliseconds wait)
{
    const http::Reply reply = http::parse(http::fetch(metrics, http::getRequest("/metrics"), wait));
    // A status line, and for a 200 the exposition's first family.
    return reply.status != 200 || reply.body.rfind("# HELP tlsocks_sessions_open ", 0) == 0 ? reply.status : 0;
}
} // namespace

/// Many idle connections to the metrics endpoint, from several loopback
/// addresses and opened again as soon as the server cuts them, while one
/// client scrapes every 100 ms and good clients relay. Every scrape must be
/// answered (200) within 5 s, every good session exact, and the proxy's
/// descriptors back at their level afterwards.
int metricsMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const auto metricsPort = static_cast<std::uint16_t>(o.number("metrics-port", 0));
    const std::uint64_t idleCount = o.number("idle", 200);
    const std::uint64_t sources = o.number("sources", 20);
    const auto duration = std::chrono::milliseconds(o.number("duration-ms", 6000));
    const std::uint64_t maxOpens = idleCount * 100;
    if (metricsPort == 0)
    {
        std::fprintf(stderr, "metrics: --metrics-port is required\n");
        return 2;
    }
    const sockaddr_in metrics = ipv4Address("127.0.0.1", metricsPort);
    Destination echo(Destination::Kind::echo);
    const ProcessFigures before = settle(t);

    const auto started = Clock::now();
    const auto until = started + duration;
    std::atomic<bool> holding{true};
    std::atomic<std::uint64_t> opens{0}, openFailures{0};
    // The idle ones: opened, then opened again whenever the server cuts one,
    // until the time (or the number of opens) is up.
    std::thread idle([&] {
        std::vector<int> fds(idleCount, -1);
        while (holding && Clock::now() < until && opens < maxOpens)
        {
            for (std::uint64_t i = 0; i < fds.size() && opens < maxOpens; ++i)
            {
                if (fds[i] >= 0 && !kit::endedByPeer(fds[i]))
                    continue;
                if (fds[i] >= 0)
                    ::close(fds[i]);
                const sockaddr_in source = ipv4Address("127.0.0." + std::to_string(2 + i % sources), 0);
                fds[i] = kit::connectTcp(metrics, &source, 2s);
                ++opens;
                if (fds[i] < 0)
                    ++openFailures;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    });
    // Good sessions beside them.
    std::atomic<std::uint64_t> good{0}, goodFailures{0};
    std::string firstFailure;
    std::mutex mutex;
    std::vector<std::thread> relays;
    for (unsigned i = 0; i < 2; ++i)
        relays.emplace_back([&, i] {
            for (std::uint64_t j = 0; Clock::now() < until; ++j)
            {
                const std::string why = checkedSession(t, echo.port(), 90000 + i * 100000 + j, 4096);
                if (why.empty())
                {
                    ++good;
                    continue;
                }
                ++goodFailures;
                std::lock_guard lock(mutex);
                if (firstFailure.empty())
                    firstFailure = why;
            }
        });
    // The scrapes: the first after the idle ones have had time to take
    // every place.
    std::this_thread::sleep_for(300ms);
    std::uint64_t scrapes = 0, served = 0;
    double slowest = 0;
    while (Clock::now() < until)
    {
        const auto start = Clock::now();
        const int status = scrapeStatus(metrics, 5s);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
        ++scrapes;
        served += status == 200;
        std::this_thread::sleep_for(100ms);
    }
    holding = false;
    idle.join();
    for (auto& r : relays)
        r.join();
    const ProcessFigures after = settle(t, before.descriptors);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);

    std::printf("metrics: %llu idle connections from %llu addresses, %llu opens in %.1f s (%llu failed to open)\n",
                static_cast<unsigned long long>(idleCount), static_cast<unsigned long long>(sources),
                static_cast<unsigned long long>(opens.load()),
                std::chrono::duration<double>(Clock::now() - started).count(),
                static_cast<unsigned long long>(openFailures.load()));
    std::printf("  scrapes answered: %llu of %llu, the slowest in %.3f s\n", static_cast<unsigned long long>(served),
                static_cast<unsigned long long>(scrapes), slowest);
    std::printf("  good sessions beside them: %llu, failures %llu%s%s\n", static_cast<unsigned long long>(good.load()),
                static_cast<unsigned long long>(goodFailures.load()), firstFailure.empty() ? "" : "; first: ",
                firstFailure.c_str());
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    printFigures("  proxy before", before);
    printFigures("  proxy after", after);
    const bool pass = alive && scrapes > 0 && served == scrapes && good > 0 && goodFailures == 0 &&
                      created == destroyed && after.descriptors == before.descriptors;
    std::printf("metrics: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}
} // namespace storm
