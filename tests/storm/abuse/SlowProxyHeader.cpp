#include "Storm.hpp"

namespace storm
{
/// A PROXY header a byte at a time, with pauses. Two in three stop part-way
/// and fall silent, then close or reset, and must get no byte meanwhile; the
/// third completes it and must then be served a checked relay.
Outcome Storm::slowProxyHeader(std::uint64_t variant, std::mt19937_64& random)
{
    TlsClient c;
    if (!connectTcpBare(c, t.proxy))
        return failed("connect");
    const Bytes header = proxyHeaderFor(variant);
    const bool completes = variant % 3 == 0;
    const std::size_t upTo = completes ? header.size() : 1 + random() % (header.size() - 1);
    for (std::size_t i = 0; i < upTo; ++i)
    {
        if (!c.sendPlain({header[i]}))
            return failed("header byte " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(300 + random() % 1200));
    }
    if (!completes)
    {
        // A partial header is waited for: neither an answer nor a close.
        if (c.closedPlain(std::chrono::milliseconds(100 + random() % 200)))
            return failed("closed on a partial header");
        variant % 2 ? c.reset() : c.close();
        return {};
    }
    const Bytes req = request(variant);
    Bytes dialogue = socks::greeting(0x02);
    const Bytes login = socks::login(t.user, t.password);
    dialogue.insert(dialogue.end(), login.begin(), login.end());
    dialogue.insert(dialogue.end(), req.begin(), req.end());
    if (!c.handshake() || !c.send(dialogue) || !c.receiveExpect({0x05, 0x02, 0x01, 0x00}) ||
        !c.receiveExpect(socks::replyTo(req)))
        return failed("dialogue after a slow header");
    const std::uint64_t size = 64 * 1024;
    c.setNonBlocking();
    Exchange e(c.ssl(), 7000 + variant, size, size);
    if (!e.runAlone(c.fd(), 60s))
        return failed(e.error());
    return {true, "", 2 * size};
}
} // namespace storm
