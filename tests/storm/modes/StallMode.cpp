#include "Modes.hpp"

namespace storm
{
/// Stops the reader of the proxy's standard output (SIGSTOP) and sends good
/// clients, whose trace lines are many times what a pipe holds: each must be
/// served as if the output were read. Then the reader goes on, and every
/// session's lines must arrive (Create = Destroy).
int stallMode(const Options& o)
{
    Target t = targetFrom(o);
    const int reader = static_cast<int>(o.number("reader-pid", 0));
    const std::uint64_t sessions = o.number("sessions", 300);
    const auto threads = static_cast<unsigned>(o.number("threads", 8));
    Destination echo(Destination::Kind::echo);
    if (reader <= 0 || ::kill(reader, SIGSTOP) != 0)
    {
        std::printf("stall: no output reader to stop\n");
        return 1;
    }
    std::atomic<std::uint64_t> next{0}, failures{0};
    std::mutex mutex;
    std::string firstFailure;
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (std::uint64_t j; (j = next++) < sessions;)
            {
                const std::string why = checkedSession(t, echo.port(), 9000 + j, 16 * 1024);
                if (why.empty())
                    continue;
                ++failures;
                std::lock_guard lock(mutex);
                if (firstFailure.empty())
                    firstFailure = why;
            }
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::kill(reader, SIGCONT);
    settle(t);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);
    std::printf("stall: %llu clients with the proxy's output unread, %llu failed, %.1f s%s%s\n",
                static_cast<unsigned long long>(sessions), static_cast<unsigned long long>(failures.load()),
                seconds, firstFailure.empty() ? "" : "; first failure: ", firstFailure.c_str());
    std::printf("  sessions created %ld, destroyed %ld once the output was read again\n", created, destroyed);
    const bool pass = alive && failures == 0 && created == destroyed;
    std::printf("stall: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}
} // namespace storm
