// tlsocks_scrape_cost: what a /metrics scrape costs the event loop that
// serves it, with a given number of descriptors open in the process.
//
//   tlsocks_scrape_cost [DESCRIPTORS...]     (default: 10 16000)
//   tlsocks_scrape_cost --against METRICS_PORT HOLD_PORT HELD SCRAPERS SECONDS
//
// For each count it opens descriptors (/dev/null) until the process holds
// that many, then measures on one MetricsServer on 127.0.0.1:
//  - render: Metrics::render() called directly, median and p99 of 200 calls;
//  - serial: 40 scrapes, 250 ms apart, the event loop thread's CPU time
//    per scrape (what the loop gives up to each) and the client's median
//    round trip;
//  - crowd: 64 clients scraping as fast as they can for 3 s: scrapes served
//    per second and the event loop thread's CPU time per scrape.
// Prints one line "RESULT key=value ..." per count.
//
// With --against it drives a running tlsocks instead (bench/metrics/run-scrapes.sh):
// it holds HELD idle TCP connections to HOLD_PORT (descriptors in the proxy),
// prints READY, then runs SCRAPERS clients scraping 127.0.0.1:METRICS_PORT
// as fast as they can for SECONDS, and prints the scrapes served per second.
// Traffic stays on loopback.

#include "observe/Metrics.hpp"
#include "observe/MetricsServer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int serialScrapes = 40;

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

/// CPU time of a thread, in microseconds.
double threadCpuMicroseconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long openNow()
{
    long count = 0;
    for (int fd = 0; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++count;
    return count;
}

/// One scrape on loopback; true when the whole response (status 200) came.
bool scrapeOnce(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char chunk[8192];
    for (ssize_t n; ok && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0 && reply.size() < (1u << 20);)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && reply.rfind("HTTP/1.1 200 ", 0) == 0;
}

/// --against: see the head of this file.
int against(std::uint16_t metricsPort, std::uint16_t holdPort, long heldCount, int scrapers, int seconds)
{
    std::vector<int> held;
    for (long i = 0; i < heldCount; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{}, from{};
        to.sin_family = from.sin_family = AF_INET;
        to.sin_port = htons(holdPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Spread over sources, so that no port range runs out.
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % 16));
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        {
            std::perror("hold");
            return 1;
        }
        held.push_back(fd);
    }
    std::printf("READY\n");
    std::fflush(stdout);
    std::atomic<long> served{0}, failed{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> crowd;
    for (int i = 0; i < scrapers; ++i)
        crowd.emplace_back([&] {
            while (Clock::now() < end)
                (scrapeOnce(metricsPort) ? served : failed)++;
        });
    for (auto& t : crowd)
        t.join();
    if (scrapers == 0)
        std::this_thread::sleep_until(end);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("RESULT held=%ld scrapers=%d scrapes-per-s=%.0f failures=%ld\n", heldCount, scrapers,
                static_cast<double>(served) / elapsed, failed.load());
    for (int fd : held)
        ::close(fd);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::string(argv[1]) == "--against")
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        return against(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                       std::atol(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atol(argv[i]));
    if (counts.empty())
        counts = {10, 16000};
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    asio::io_context loop;
    Metrics metrics;
    MetricsServer server(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), metrics);
    const std::uint16_t port = server.localEndpoint().port();
    auto work = asio::make_work_guard(loop);
    clockid_t loopClock{};
    std::atomic<bool> clockKnown{false};
    std::thread runner([&] {
        ::pthread_getcpuclockid(::pthread_self(), &loopClock);
        clockKnown = true;
        loop.run();
    });
    while (!clockKnown)
        std::this_thread::yield();

    std::vector<int> held;
    for (long goal : counts)
    {
        // The crowd's clients hold up to 64 descriptors more while they run.
        for (long open = openNow(); open < goal; ++open)
        {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
            {
                std::perror("open");
                return 1;
            }
            held.push_back(fd);
        }
        const long open = openNow();

        std::vector<double> render;
        for (int i = 0; i < 200; ++i)
        {
            const auto start = Clock::now();
            const std::string text = metrics.render();
            render.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }

        // Serial scrapes, 250 ms apart so that each one renders afresh
        // where a rendered text is reused for a while.
        std::vector<double> roundTrip;
        double loopMicroseconds = 0;
        int serialFailures = 0;
        for (int i = 0; i < serialScrapes; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double cpuBefore = threadCpuMicroseconds(loopClock);
            const auto start = Clock::now();
            serialFailures += !scrapeOnce(port);
            roundTrip.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            // The loop may still be finishing the connection (its close).
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            loopMicroseconds += threadCpuMicroseconds(loopClock) - cpuBefore;
        }

        std::atomic<long> served{0}, failed{0};
        const double crowdCpuBefore = threadCpuMicroseconds(loopClock);
        const auto crowdStart = Clock::now();
        const auto crowdEnd = crowdStart + std::chrono::seconds(3);
        {
            std::vector<std::thread> crowd;
            for (int i = 0; i < 64; ++i)
                crowd.emplace_back([&] {
                    while (Clock::now() < crowdEnd)
                        (scrapeOnce(port) ? served : failed)++;
                });
            for (auto& t : crowd)
                t.join();
        }
        const double crowdSeconds = std::chrono::duration<double>(Clock::now() - crowdStart).count();
        const double crowdCpu = threadCpuMicroseconds(loopClock) - crowdCpuBefore;

        std::printf("RESULT descriptors=%ld render-p50-us=%.1f render-p99-us=%.1f serial-loop-cpu-us-per-scrape=%.1f "
                    "serial-round-trip-p50-us=%.1f serial-failures=%d crowd64-scrapes-per-s=%.0f "
                    "crowd64-loop-cpu-us-per-scrape=%.1f crowd64-loop-cpu-share=%.2f crowd64-failures=%ld\n",
                    open, percentile(render, 0.5), percentile(render, 0.99), loopMicroseconds / serialScrapes,
                    percentile(roundTrip, 0.5), serialFailures, static_cast<double>(served) / crowdSeconds,
                    served > 0 ? crowdCpu / static_cast<double>(served) : 0.0, crowdCpu / (crowdSeconds * 1e6),
                    failed.load());
    }
    for (int fd : held)
        ::close(fd);
    asio::post(loop, [&] {
        server.close();
        loop.stop();
    });
    runner.join();
    return 0;
}
