/*
 * Walks a session through TLS, SOCKS5 login, request and relay, and leaves it at one of eight
 * points. Each step completes and checks everything before its own point, so a proxy that fails
 * earlier is reported as a failure instead of a quit.
 */
#include "Storm.hpp"

namespace storm
{
/// Stops at one step of the dialogue: closes, resets, or falls silent and
/// then closes.
Outcome Storm::quitter(std::uint64_t variant, std::mt19937_64& random)
{
    const int stepCount = 8;
    const int step = static_cast<int>(variant % stepCount);
    // Dividing by stepCount first pairs every step with every style over 24 variants: 13 gives
    // step 5 and style 1, a reset inside the request.
    const int style = static_cast<int>(variant / stepCount % 3);
    TlsClient c;
    Outcome result;
    // Captures result by reference, so the byte count stored just before the last call is returned
    // too.
    auto quit = [&] {
        if (style == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
        style == 1 ? c.reset() : c.close();
        return result;
    };
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    if (step == 0)
        return quit();
    if (step == 1)
    {
        c.sendPartialHello(1 + random() % 200);
        return quit();
    }
    if (!c.handshake())
        return failed("handshake");
    if (step == 2)
        return quit();
    if (step == 3)
    {
        c.send({0x05});
        return quit();
    }
    if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
        return failed("method reply");
    Bytes login = socks::login(t.user, t.password);
    if (step == 4)
    {
        // Keeps between 1 byte and all but one, so the login is never empty or complete.
        login.resize(1 + random() % (login.size() - 1));
        c.send(login);
        return quit();
    }
    if (!c.send(login) || !c.receiveExpect({0x01, 0x00}))
        return failed("status reply");
    Bytes req = step == 6 ? socks::connectDomain(std::string(200, 'x'), echoPort) : request(variant);
    if (step == 5 || step == 6)
    {
        req.resize(1 + random() % (req.size() - 1));
        c.send(req);
        return quit();
    }
    if (!c.send(req) || !c.receiveExpect(socks::replyTo(req)))
        return failed("connect reply");
    // Mid-relay: push data while the echo pushes back, read only part of it.
    c.setNonBlocking();
    Exchange e(c.ssl(), 77 + variant, 256 * 1024, 64 * 1024);
    // How the exchange ends does not decide the outcome; only the bytes received are recorded.
    e.runAlone(c.fd(), 10s);
    result.bytesChecked = e.receivedBytes();
    return quit();
}
} // namespace storm
