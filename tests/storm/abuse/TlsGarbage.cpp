#include "Storm.hpp"

namespace storm
{
/// A good TLS handshake, then random bytes at one step of the dialogue.
Outcome Storm::tlsGarbage(std::uint64_t variant, std::mt19937_64& random)
{
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    Bytes b(1 + random() % 600);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(random());
    const int phase = static_cast<int>(variant % 3);
    // Random greetings never offer no-auth, so random bytes can never
    // become a request that the proxy would resolve or connect.
    if (phase == 0 && permissive)
        std::replace(b.begin(), b.end(), std::uint8_t{0x00}, std::uint8_t{0x01});
    // With a fallback, a first byte other than 05 goes to the web server:
    // the scanners' part.
    if (phase == 0 && shared != nullptr)
        b[0] = 0x05;
    if (phase >= 1)
    {
        if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
            return failed("method reply");
    }
    if (phase == 2)
    {
        if (!c.send(socks::login(t.user, t.password)) || !c.receiveExpect({0x01, 0x00}))
            return failed("status reply");
        // A random request may name a destination; keep every one of them
        // on this machine: names start with a NUL byte, addresses are 127/8.
        if (b.size() < 5)
            b.resize(5);
        b[0] = 0x05;
        b[1] = random() % 4 ? 0x01 : b[1];
        if (b[3] == 0x03 && b[4] > 0 && b.size() > 5)
            b[5] = 0x00;
        if (b[3] == 0x01)
            b[4] = 0x7F;
    }
    c.send(b);
    c.drain(200ms);
    variant % 2 ? c.reset() : c.close();
    return {};
}
} // namespace storm
