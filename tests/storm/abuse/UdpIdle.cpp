#include "Storm.hpp"
#include "Udp.hpp"

namespace storm
{
/// One echo, then nothing either way: the association ends at the UDP idle
/// limit, its connection with it.
Outcome Storm::udpIdle(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    if (const std::string wrong = a.echo(udp->echo.port(), textBytes("idle:" + std::to_string(variant)));
        !wrong.empty())
        return failed(wrong);
    const auto quiet = Clock::now();
    const auto limit = std::chrono::seconds(udp->idleSeconds);
    if (!a.connection().closedWithoutData(limit + 6s))
        return failed("not ended within the idle limit and 6 s");
    const auto after = Clock::now() - quiet;
    if (after < limit - 300ms)
        return failed("ended after " + std::to_string(std::chrono::duration<double>(after).count()) +
                      " s, before the idle limit");
    ++udp->idleEnded;
    return {true, "", 0};
}

/// Datagrams to a name whose lookup hangs at the name server, beside
/// datagrams by address that must keep flowing; of those to the name, only
/// the first few wait for it, the rest are dropped.
Outcome Storm::udpHangingName(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    const std::uint16_t port = udp->echo.port();
    const std::string tag = std::to_string(variant) + ":";
    const std::string name = "hang-" + std::to_string(variant) + ".test";
    if (const std::string wrong = a.echo(port, textBytes("before:" + tag)); !wrong.empty())
        return failed("before the name: " + wrong);
    constexpr std::uint64_t named = 20;
    std::vector<Bytes> toName;
    for (std::uint64_t i = 0; i < named; ++i)
        toName.push_back(
            concat({socks::datagramHeaderDomain(name, port), textBytes(forbiddenTag + "named:" + tag + std::to_string(i))}));
    if (!a.sendAll(toName))
        return failed("send to the name");
    for (int i = 0; i < 3; ++i)
        if (const std::string wrong = a.echo(port, textBytes("beside:" + tag + std::to_string(i))); !wrong.empty())
            return failed("beside the hanging name: " + wrong);
    if (!udp->names.asked(name, 5s))
        return failed("the name server was never asked " + name);
    if (const std::string wrong = a.echo(port, textBytes("after:" + tag)); !wrong.empty())
        return failed("with the lookup hanging: " + wrong);
    udp->lookup += named - waitingPerName;
    a.connection().close();
    return {true, "", 0};
}
} // namespace storm
