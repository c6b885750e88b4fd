#include "Storm.hpp"
#include "Udp.hpp"

#include <cmath>

namespace storm
{
/// Datagrams sent at once by one flooding client: fifteen times the rate.
constexpr std::uint64_t floodSize = 3000;
/// Destinations one spreading client sends to, the echo first.
constexpr std::uint64_t spreadSize = 40;

/// Thousands of datagrams to the echo at once, far beyond the rate: the
/// rate's worth pass, the rest are dropped, the association lives on.
Outcome Storm::udpFlood(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    const std::uint16_t port = udp->echo.port();
    const Bytes header = loopbackHeader(port);
    const std::string tag = std::to_string(variant) + ":";
    std::vector<Bytes> flood;
    for (std::uint64_t i = 0; i < floodSize; ++i)
        flood.push_back(concat({header, textBytes("flood:" + tag + std::to_string(i))}));
    const auto start = Clock::now();
    if (!a.sendAll(flood))
        return failed("send the flood");
    // The bucket refills at the rate: a marker gets through after a pause,
    // and its answer comes after those of the flood that passed.
    std::uint64_t echoes = 0, markers = 0;
    bool survived = false;
    for (int attempt = 0; attempt < 40 && !survived; ++attempt)
    {
        std::this_thread::sleep_for(50ms);
        const std::string marker = "marker:" + tag + std::to_string(attempt);
        if (!a.send(concat({header, textBytes(marker)})))
            return failed("send a marker");
        ++markers;
        while (const auto answer = a.receive(500ms))
        {
            if (answer->size() < header.size() || !std::equal(header.begin(), header.end(), answer->begin()))
                return failed("an answer with another header");
            const std::string text(answer->begin() + static_cast<std::ptrdiff_t>(header.size()), answer->end());
            if (text == marker)
            {
                survived = true;
                break;
            }
            if (text.rfind("flood:" + tag, 0) == 0)
                ++echoes;
            else if (text.rfind("marker:" + tag, 0) != 0)
                return failed("an answer that is none of this client's: " + text.substr(0, 40));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!survived)
        return failed("no marker answered after the flood: the association is gone");
    // At most the bucket's second and what refilled meanwhile passed.
    const auto passedAtMost = static_cast<std::uint64_t>(std::ceil(static_cast<double>(udp->rate) * (1 + seconds)));
    if (echoes > passedAtMost)
        return failed(std::to_string(echoes) + " of the flood answered in " + std::to_string(seconds) +
                      " s: more than the rate lets pass");
    if (a.inStream() && echoes == 0)
        return failed("none of the flood passed");
    // In the stream every frame reaches the proxy; at the relay port the
    // kernel may drop some of the burst before the proxy reads it.
    if (a.inStream())
        udp->rateAtLeast += floodSize - std::min(floodSize, passedAtMost);
    udp->rateAtMost += floodSize + markers;
    a.connection().close();
    return {true, "", 0};
}

/// More destinations than an association may have: sockets that never
/// answer and closed ports beside the echo. Those beyond the limit are
/// dropped; the echo, the first, still answers.
Outcome Storm::udpManyDestinations(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    const std::uint16_t port = udp->echo.port();
    const std::string tag = std::to_string(variant) + ":";
    std::vector<Bytes> datagrams{concat({loopbackHeader(port), textBytes("spread:" + tag + "0")})};
    for (std::uint64_t i = 1; i < spreadSize; ++i)
    {
        const std::uint16_t to = (i + variant) % 2 == 0 ? udp->sinks[i / 2]->port() : udp->closedPorts[i / 2];
        datagrams.push_back(concat({loopbackHeader(to), textBytes("spread:" + tag + std::to_string(i))}));
    }
    if (!a.sendAll(datagrams))
        return failed("send to the destinations");
    const auto first = a.receive(5s);
    if (first != datagrams[0])
        return failed(first ? "the echo's answer differs" : "no answer from the echo, the first destination");
    // Sent after all the others: when it comes back, they were all judged.
    if (const std::string wrong = a.echo(port, textBytes("spread:" + tag + "end")); !wrong.empty())
        return failed("after the limit: " + wrong);
    udp->destinations += spreadSize - std::min(spreadSize, udp->maxDestinations);
    a.connection().close();
    return {true, "", 0};
}
} // namespace storm
