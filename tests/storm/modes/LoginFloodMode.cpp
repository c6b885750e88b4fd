#include "Modes.hpp"

namespace storm
{
namespace
{
/// A PROXY protocol version 1 header naming `source` (IPv4 or IPv6 text).
Bytes namedClientHeader(const std::string& source, std::uint16_t port)
{
    const bool v6 = source.find(':') != std::string::npos;
    return proxyheader::v1(v6 ? "TCP6" : "TCP4", source, v6 ? "2001:db8::1" : "192.0.2.1", port, 8043);
}

/// Where one flood comes from: a loopback source address, or (behind a
/// balancer) the clients its headers name.
struct FloodSource
{
    const char* label;
    std::string loopbackSource;                             ///< without headers
    std::function<std::string(std::mt19937_64&)> namedClient; ///< with headers
};
} // namespace

/// Password guessers: threads that log in with a wrong password and leave at
/// once, as fast as they can, from one address (and, behind a balancer,
/// from one IPv6 /64 too), while users who log in for the first time since
/// the start (a hash each, nothing remembered) come from elsewhere. Every
/// first login must be served, and soon.
int loginfloodMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const auto floodThreads = static_cast<unsigned>(o.number("flood-threads", 8));
    const std::uint64_t freshUsers = o.number("fresh-users", 8);
    const std::string freshPrefix = o.text("fresh-prefix", "first");
    const std::string freshPassword = o.text("fresh-password-prefix", "first-login-");
    const auto maxWait = std::chrono::milliseconds(o.number("max-wait-ms", 3000));
    const auto floodLimit = std::chrono::seconds(o.number("flood-seconds", 30));
    const bool headers = sendingProxyHeaders();
    Destination echo(Destination::Kind::echo);

    std::vector<FloodSource> sources{{"one address", "127.0.0.77",
                                      [](std::mt19937_64&) { return std::string("203.0.113.77"); }}};
    if (headers)
        sources.push_back({"one /64", "", [](std::mt19937_64& random) {
                               char text[64];
                               std::snprintf(text, sizeof text, "2001:db8:77:1:%x:%x:%x:%x",
                                             static_cast<unsigned>(random() & 0xffff),
                                             static_cast<unsigned>(random() & 0xffff),
                                             static_cast<unsigned>(random() & 0xffff),
                                             static_cast<unsigned>(random() & 0xffff));
                               return std::string(text);
                           }});

    // One user's first login and a few relayed bytes, from an address of its
    // own; its wait is kept, and it fails when it takes longer than maxWait.
    auto firstLogin = [&](std::uint64_t u, std::vector<double>& waits, std::uint64_t& failures,
                          std::string& firstFailure) {
        TlsClient c;
        std::string why;
        const sockaddr_in source = ipv4Address("127.0.0.78", 0);
        const auto started = Clock::now();
        const Bytes request = socks::connectIpv4(loopback(), echo.port());
        const bool ok = openRelay(c, t.proxy, freshPrefix + std::to_string(u), freshPassword + std::to_string(u),
                                  request, u % 2 == 0, why, headers ? nullptr : &source) &&
                        c.send({'h', 'i'}) && c.receiveExpect({'h', 'i'});
        const auto waited = Clock::now() - started;
        waits.push_back(std::chrono::duration<double, std::milli>(waited).count());
        if (!ok || waited > maxWait)
        {
            ++failures;
            if (firstFailure.empty())
                firstFailure = ok ? "served too late" : why;
        }
    };
    // Half of the users log in before the flood: what a first login takes
    // when nobody guesses.
    std::vector<double> quietWaits;
    std::uint64_t quietFailures = 0;
    std::string quietFailure;
    for (std::uint64_t u = 1; u <= freshUsers / 2; ++u)
        firstLogin(u, quietWaits, quietFailures, quietFailure);

    const ProcessFigures before = settle(t);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0}, refusedStatus{0};
    std::vector<std::thread> flood;
    const auto floodStarted = Clock::now();
    for (unsigned i = 0; i < floodThreads; ++i)
        flood.emplace_back([&, i] {
            const FloodSource& from = sources[i % sources.size()];
            std::mt19937_64 random(i + 1);
            const sockaddr_in source = ipv4Address(from.loopbackSource.empty() ? "127.0.0.77" : from.loopbackSource, 0);
            while (!stop && Clock::now() - floodStarted < floodLimit)
            {
                TlsClient c;
                bool ok;
                if (headers)
                    ok = connectTcpBare(c, t.proxy) &&
                         c.sendPlain(namedClientHeader(from.namedClient(random),
                                                     static_cast<std::uint16_t>(1024 + random() % 60000)));
                else
                    ok = connectTcp(c, t.proxy, &source);
                if (!ok || !c.handshake())
                    continue;
                Bytes dialogue = socks::greeting(0x02);
                const Bytes login = socks::login(t.user, "guess-" + std::to_string(random()));
                dialogue.insert(dialogue.end(), login.begin(), login.end());
                if (!c.send(dialogue) || !c.receiveExpect({0x05, 0x02}))
                    continue;
                ++sent;
                // Every fourth waits for its answer; the others go at once.
                if (i % 4 == 0 && c.receiveExpect({0x01, 0x01}))
                    ++refusedStatus;
                c.close();
            }
        });

    // The flood has sent many more logins than the proxy can hash meanwhile.
    for (int i = 0; i < 400 && sent < 300; ++i)
        std::this_thread::sleep_for(25ms);
    const ProcessFigures floodBefore = readProcess(t.pid);
    const auto measureStarted = Clock::now();

    std::vector<double> waits;
    std::uint64_t failures = 0;
    std::string firstFailure;
    for (std::uint64_t u = freshUsers / 2 + 1; u <= freshUsers; ++u)
        firstLogin(u, waits, failures, firstFailure);
    const ProcessFigures floodAfter = readProcess(t.pid);
    const double measured = std::chrono::duration<double>(Clock::now() - measureStarted).count();
    const double floodRate = static_cast<double>(sent.load()) /
                             std::chrono::duration<double>(Clock::now() - floodStarted).count();
    stop = true;
    for (auto& thread : flood)
        thread.join();

    const ProcessFigures after = settle(t, before.descriptors);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);
    std::sort(waits.begin(), waits.end());
    std::sort(quietWaits.begin(), quietWaits.end());
    const double cpuPerSecond = static_cast<double>(floodAfter.cpuTicks - floodBefore.cpuTicks) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) / measured;

    std::printf("loginflood: %u threads of wrong logins from %s%s: %llu logins sent (%.0f/s), %llu of the answers "
                "awaited were refusals\n",
                floodThreads, sources.front().label, headers ? " and from one /64" : "",
                static_cast<unsigned long long>(sent.load()), floodRate,
                static_cast<unsigned long long>(refusedStatus.load()));
    std::printf("  first logins with no flood: %zu, wait median %.0f ms, max %.0f ms%s%s\n", quietWaits.size(),
                quietWaits.empty() ? 0.0 : quietWaits[quietWaits.size() / 2],
                quietWaits.empty() ? 0.0 : quietWaits.back(), quietFailure.empty() ? "" : "; failure: ",
                quietFailure.c_str());
    std::printf("  first logins from elsewhere during the flood: %zu of %zu served, wait median %.0f ms, max %.0f ms "
                "(bound %lld ms)%s%s\n",
                waits.size() - failures, waits.size(),
                waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back(),
                static_cast<long long>(maxWait.count()), firstFailure.empty() ? "" : "; first failure: ",
                firstFailure.c_str());
    std::printf("  proxy CPU during the flood: %.2f s per second\n", cpuPerSecond);
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    printFigures("  proxy before", before);
    printFigures("  proxy after", after);
    const bool pass = alive && failures == 0 && quietFailures == 0 && sent >= 300 && created == destroyed &&
                      after.descriptors == before.descriptors;
    std::printf("loginflood: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}
} // namespace storm
