#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
/// A ClientHello naming the server passed on ("pass.storm" or
/// "PASS.Storm"), sent whole, in 4-20 pieces with pauses, or a byte at a
/// time: the proxy must answer nothing itself and pass the connection, hello
/// first, to the plain echo, so the exact hello comes back; then 64 KiB each
/// way, checked.
Outcome Storm::passthroughClient(std::uint64_t variant, std::mt19937_64& random)
{
    if (shared == nullptr)
        return failed("no pass target (--pass-port)");
    const std::string name = variant % 2 ? "PASS.Storm" : shared->passName;
    const Bytes hello = clientHelloBytes({.maxVersion = variant / 6 % 2 ? TLS1_2_VERSION : 0,
                                          .serverName = name.c_str()});
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    const int style = static_cast<int>(variant / 2 % 3);
    std::string sent; // how the hello went, for the failure

    if (style == 0 && !c.sendPlain(hello))
        return failed("send");
    if (style == 1)
    {
        // Cut at sorted random places.
        std::vector<std::size_t> cuts(3 + random() % 17);
        for (auto& cut : cuts)
            cut = 1 + random() % (hello.size() - 1);
        cuts.push_back(hello.size());
        std::sort(cuts.begin(), cuts.end());
        std::size_t at = 0;
        for (const std::size_t cut : cuts)
        {
            if (cut == at)
                continue;
            if (!c.sendPlain(Bytes(hello.begin() + static_cast<std::ptrdiff_t>(at), hello.begin() + static_cast<std::ptrdiff_t>(cut))))
                return failed("send");
            sent += (sent.empty() ? "pieces ending at " : " ") + std::to_string(cut);
            at = cut;
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
        }
    }
    if (style == 2)
        for (const std::uint8_t byte : hello)
        {
            if (!c.sendPlain({byte}))
                return failed("send");
            std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 200));
        }
    Bytes back;
    if (!plainReceive(c.fd(), hello.size(), back, 10s) || back != hello)
        return failed("hello not echoed (" + std::to_string(back.size()) + " of " + std::to_string(hello.size()) +
                      " bytes, first " + std::to_string(back.empty() ? -1 : back[0]) + "; sent " +
                      (style == 0 ? "whole" : style == 1 ? sent : "a byte at a time") + ")");
    Bytes data(64 * 1024);
    Pattern(9000 + variant).fill(0, data.data(), data.size());
    if (!c.sendPlain(data) || !plainReceive(c.fd(), data.size(), back, 20s) || back != data)
        return failed("64 KiB not echoed");
    variant / 3 % 2 ? c.reset() : c.close();
    return {true, "", hello.size() + 2 * data.size()};
}

/// A ClientHello naming the server passed on, a byte at a time, that stops
/// before its end. The proxy must send nothing back. Most fall silent for
/// 100-300 ms (no byte, no close), then close or reset; one in six waits for
/// the proxy's handshake limit to close it, still without a byte.
Outcome Storm::tricklingHello(std::uint64_t variant, std::mt19937_64& random)
{
    if (shared == nullptr)
        return failed("no pass target (--pass-port)");
    const Bytes hello = clientHelloBytes({.serverName = shared->passName.c_str()});
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    const auto started = Clock::now();
    const std::size_t upTo = 1 + random() % (hello.size() - 1);
    for (std::size_t i = 0; i < upTo; ++i)
    {
        if (!c.sendPlain({hello[i]}))
            return failed("hello byte " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(300 + random() % 1200));
    }
    if (waitsForTheLimit(variant) && shared->handshakeLimit != 0)
    {
        const auto limit = std::chrono::seconds(shared->handshakeLimit);
        const PlainEnd end = plainWait(c.fd(), limit + 10s);
        const auto after = Clock::now() - started;
        if (end != PlainEnd::closed)
            return failed(end == PlainEnd::data ? "answered a partial hello" : "not closed at the handshake limit");
        if (after < limit - 1s)
            return failed("closed after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
                          " ms, before the handshake limit");
        return {};
    }
    const PlainEnd end = plainWait(c.fd(), std::chrono::milliseconds(100 + random() % 200));
    if (end != PlainEnd::timeout)
        return failed(end == PlainEnd::data ? "answered a partial hello" : "closed on a partial hello");
    variant % 2 ? c.reset() : c.close();
    return {};
}

/// A ClientHello naming a server passed on to a port where nothing
/// listens: closed at once without a byte, in order (an end, never a
/// reset), one "Passthrough connection failed" line each.
Outcome Storm::backendDown(std::uint64_t variant)
{
    if (shared == nullptr)
        return failed("no pass rules (--pass-port)");
    const Bytes hello = clientHelloBytes({.maxVersion = variant % 2 ? TLS1_2_VERSION : 0,
                                          .serverName = shared->downName.c_str()});
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.sendPlain(hello))
        return failed("connect");
    const auto started = Clock::now();
    pollfd ready{c.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1)
        return failed("not closed within 5 s");
    std::uint8_t byte = 0;
    const ssize_t got = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
    if (got > 0)
        return failed("not closed without a byte");
    if (got < 0)
        return failed(errno == ECONNRESET ? "reset, not closed in order" : "not closed");
    if (Clock::now() - started > 2s)
        return failed("closed only after 2 s");
    return {};
}
} // namespace storm
