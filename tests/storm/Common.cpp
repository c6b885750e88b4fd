/*
 * Turns the options into a target, formats and prints figures, and offers the checks made around a
 * load: one verified session, and a wait for the proxy to come to rest.
 */
#include "Common.hpp"

namespace storm
{
Target targetFrom(const Options& o)
{
    Target t;
    std::string proxy = o.text("proxy", "127.0.0.1:8043");
    // Splits at the last colon, so the port is what follows it.
    auto colon = proxy.rfind(':');
    t.proxy = ipv4Address(proxy.substr(0, colon), static_cast<std::uint16_t>(std::stoi(proxy.substr(colon + 1))));
    t.user = o.text("user", "storm");
    t.password = o.text("password", "storm-password");
    t.pid = static_cast<int>(o.number("pid", 0));
    t.trace = o.text("trace", "");
    return t;
}

std::string mb(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

void printFigures(const char* label, const ProcessFigures& f)
{
    std::printf("%-28s descriptors %6ld   RSS %8ld kB\n", label, f.descriptors, f.rssKb);
}

ProcessFigures settle(const Target& t, long descriptorsGoal, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    ProcessFigures f = readProcess(t.pid);
    while (Clock::now() < until)
    {
        std::this_thread::sleep_for(200ms);
        ProcessFigures next = readProcess(t.pid);
        bool sessionsGone = true;
        if (!t.trace.empty())
        {
            auto [created, destroyed] = sessionCounts(t.trace);
            sessionsGone = created == destroyed;
        }
        // Steady means two readings in a row, 200 ms apart, with the same count and no more than
        // the goal; a negative goal sets no ceiling. When the limit passes first, the last reading
        // is returned as it is.
        bool steady = next.descriptors == f.descriptors &&
                      (descriptorsGoal < 0 || next.descriptors <= descriptorsGoal);
        f = next;
        if (sessionsGone && steady)
            break;
    }
    return f;
}

std::string checkedSession(const Target& t, std::uint16_t echoPort, std::uint64_t seed, std::uint64_t bytes)
{
    TlsClient c;
    std::string why;
    if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echoPort), true, why))
        return why;
    // Exchange relies on calls that return instead of waiting, so this follows the blocking
    // dialogue.
    c.setNonBlocking();
    Exchange e(c.ssl(), seed, bytes, bytes);
    return e.runAlone(c.fd(), 20s) ? std::string() : e.error();
}

void raiseOwnLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}
} // namespace storm
