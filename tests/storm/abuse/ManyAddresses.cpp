#include "Storm.hpp"
#include "Udp.hpp"

namespace storm
{
namespace
{
/// Relays `bytes` each way through an open relay, checked.
Outcome relayChecked(TlsClient& c, std::uint64_t seed, std::uint64_t bytes)
{
    c.setNonBlocking();
    Exchange e(c.ssl(), seed, bytes, bytes);
    if (!e.runAlone(c.fd(), 30s))
        return {false, e.error(), 0};
    return {true, "", 2 * bytes};
}
} // namespace

/// With --race-addresses: a name of 16 addresses of which only the last
/// (127.0.0.1, after 127.0.0.2-16 where nothing listens) and ::1 from its
/// AAAA; or one of 16 addresses that all refuse.
Outcome Storm::manyAddresses(std::uint64_t variant)
{
    const bool reachable = variant % 3 != 2;
    const std::string name = (reachable ? "many-" : "refuse-") + std::to_string(variant) + ".test";
    const Bytes request = socks::connectDomain(name, echoPort);
    TlsClient c;
    std::string why;
    if (!reachable)
    {
        if (!connectTcp(c, t.proxy) || !c.handshake())
            return failed("connect or handshake");
        Bytes dialogue{0x05, 0x01, 0x02};
        const Bytes login = socks::login(t.user, t.password);
        dialogue.insert(dialogue.end(), login.begin(), login.end());
        dialogue.insert(dialogue.end(), request.begin(), request.end());
        if (!c.send(dialogue) || !c.receiveExpect({0x05, 0x02, 0x01, 0x00}))
            return failed("method or status reply");
        // Refused at every address at once: the close, well within the
        // connect limit.
        const auto start = Clock::now();
        if (!refusedWith(c, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))
            return failed("not closed after every address refused");
        if (Clock::now() - start > 5s)
            return failed("closed only after 5 s");
        return {true, "", 0};
    }
    if (!openRelay(c, t.proxy, t.user, t.password, request, variant % 2 == 0, why))
        return failed(why);
    return relayChecked(c, 5000 + variant, 64 * 1024);
}

Outcome Storm::silentAddresses(std::uint64_t variant)
{
    // The proxy's bound of attempts in flight for one destination.
    constexpr std::size_t attemptsPerSession = 8;
    const Bytes request = socks::connectDomain("silent-" + std::to_string(variant) + ".test", echoPort);
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("connect or handshake");
    Bytes dialogue{0x05, 0x01, 0x02};
    const Bytes login = socks::login(t.user, t.password);
    dialogue.insert(dialogue.end(), login.begin(), login.end());
    if (!c.send(dialogue) || !c.receiveExpect({0x05, 0x02, 0x01, 0x00}))
        return failed("method or status reply");
    // Counted as waiting before the request leaves and until its reply has
    // come, which the proxy sends only once every other attempt is closed.
    ++udp->silentWaiting;
    std::string why;
    const auto start = Clock::now();
    if (!c.send(request))
        why = "send request";
    // The kernel's table is no snapshot: an attempt closed and the next
    // one opened while it is read may both be counted. Only a count beyond
    // the bound in two reads running is a fault; a proxy without the bound
    // adds one attempt every 250 ms and keeps them.
    bool beyondBefore = false;
    for (pollfd ready{c.fd(), POLLIN, 0}; why.empty() && ::poll(&ready, 1, 50) == 0;)
    {
        const std::size_t attempts = attemptsTowardSilentAddresses(t.pid);
        const std::size_t waiting = udp->silentWaiting;
        const bool beyond = attempts > attemptsPerSession * waiting;
        if (beyond && beyondBefore)
            why = std::to_string(attempts) + " attempts in flight for " + std::to_string(waiting) + " sessions";
        else if (Clock::now() - start > 20s)
            why = "no reply within 20 s";
        beyondBefore = beyond;
    }
    if (why.empty() && !c.receiveExpect(socks::replyTo(request)))
        why = "connect reply";
    --udp->silentWaiting;
    if (!why.empty())
        return failed(why);
    return relayChecked(c, 7000 + variant, 16 * 1024);
}

/// With --accept-ipv6-requests: CONNECT carrying ::1, to the storm's echo
/// there (64 KiB each way checked) or to the IPv4 echo's port, where
/// nothing listens on ::1.
Outcome Storm::ipv6Request(std::uint64_t variant)
{
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    const bool reachable = variant % 3 != 2;
    const Bytes request = socks::connectIpv6(loopback6, reachable ? udp->echo6.port() : echoPort);
    TlsClient c;
    std::string why;
    if (reachable)
    {
        if (!openRelay(c, t.proxy, t.user, t.password, request, variant % 2 == 0, why))
            return failed(why);
        return relayChecked(c, 6000 + variant, 64 * 1024);
    }
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("connect or handshake");
    Bytes dialogue{0x05, 0x01, 0x02};
    const Bytes login = socks::login(t.user, t.password);
    dialogue.insert(dialogue.end(), login.begin(), login.end());
    dialogue.insert(dialogue.end(), request.begin(), request.end());
    if (!c.send(dialogue) || !c.receiveExpect({0x05, 0x02, 0x01, 0x00}))
        return failed("method or status reply");
    if (!refusedWith(c, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))
        return failed("not closed after ::1 refused");
    return {true, "", 0};
}
} // namespace storm
