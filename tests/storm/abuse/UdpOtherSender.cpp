#include "Storm.hpp"
#include "Udp.hpp"

namespace storm
{
namespace
{
/// A datagram to the echo that must never reach it.
Bytes forbiddenDatagram(std::uint16_t echoPort, const std::string& what)
{
    return concat({loopbackHeader(echoPort), textBytes(forbiddenTag + what)});
}
} // namespace

/// Datagrams to a relay port from another loopback address, before and
/// after the client's own first one (which locks its port): dropped, and
/// nothing is sent back to that address.
Outcome Storm::udpOtherAddress(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, false, why, variant % 2 == 1))
        return failed(why);
    static const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.9"};
    UdpPeer other(addresses[variant % 3]);
    const std::uint16_t port = udp->echo.port();
    const std::string tag = "address:" + std::to_string(variant) + ":";
    std::uint64_t sent = 0;
    for (int round = 0; round < 2; ++round)
    {
        for (int i = 0; i < 3; ++i, ++sent)
            if (!other.sendTo(forbiddenDatagram(port, tag + std::to_string(sent)), "127.0.0.1", a.relayPort()))
                return failed("send from the other address");
        // Sent after the others: its answer means they were judged.
        if (const std::string wrong = a.echo(port, textBytes("own:" + tag + std::to_string(round))); !wrong.empty())
            return failed(wrong);
    }
    if (other.receive(0ms))
        return failed("the relay port sent to another address");
    udp->source += sent;
    a.connection().close();
    return {true, "", 0};
}

/// Datagrams to a relay port from another port of the client's own
/// address once the client's port is known: locked by its first datagram,
/// whether or not the request named it.
Outcome Storm::udpOtherPort(std::uint64_t variant)
{
    const bool named = variant % 2 == 1;
    Association a;
    std::string why;
    if (!a.open(t, *udp, false, why, named))
        return failed(why);
    UdpPeer other("127.0.0.1");
    const std::uint16_t port = udp->echo.port();
    const std::string tag = "port:" + std::to_string(variant) + ":";
    if (const std::string wrong = a.echo(port, textBytes("own:" + tag + "first")); !wrong.empty())
        return failed("first datagram: " + wrong);
    constexpr std::uint64_t others = 4;
    for (std::uint64_t i = 0; i < others; ++i)
        if (!other.sendTo(forbiddenDatagram(port, tag + std::to_string(i)), "127.0.0.1", a.relayPort()))
            return failed("send from the other port");
    if (const std::string wrong = a.echo(port, textBytes("own:" + tag + "last")); !wrong.empty())
        return failed("after the other port: " + wrong);
    if (other.receive(0ms))
        return failed("the relay port sent to the other port");
    udp->source += others;
    a.connection().close();
    return {true, "", 0};
}

/// A stranger who learnt the association's outbound port sends to it: its
/// datagrams are dropped, the answers of the destination the client sent
/// to are relayed, in order.
Outcome Storm::udpStranger(std::uint64_t variant)
{
    Association a;
    std::string why;
    if (!a.open(t, *udp, variant % 2 == 0, why))
        return failed(why);
    UdpPeer destination("127.0.0.1");
    UdpPeer stranger(variant % 4 < 2 ? "127.0.0.1" : "127.0.0.3");
    const Bytes header = loopbackHeader(destination.port());
    const std::string tag = std::to_string(variant) + ":";
    const Bytes ask = textBytes("ask:" + tag);
    if (!a.send(concat({header, ask})))
        return failed("send to the destination");
    sockaddr_in outbound{};
    if (destination.receive(5s, &outbound) != ask)
        return failed("the destination did not get the datagram");
    constexpr std::uint64_t strangers = 5;
    for (int answer = 1; answer <= 2; ++answer)
    {
        const Bytes reply = textBytes("answer:" + tag + std::to_string(answer));
        if (!destination.sendTo(reply, outbound))
            return failed("the destination's answer");
        const auto got = a.receive(5s);
        if (got != concat({header, reply}))
            return failed("answer " + std::to_string(answer) + (got ? " differs" : " missing"));
        for (std::uint64_t i = 0; answer == 1 && i < strangers; ++i)
            if (!stranger.sendTo(textBytes(forbiddenTag + "stranger:" + tag + std::to_string(i)), outbound))
                return failed("the stranger's send");
    }
    udp->unknownSource += strangers;
    a.connection().close();
    return {true, "", 0};
}
} // namespace storm
