#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
/// A scanner: a TLS handshake, then 3-2000 random bytes whose first is not
/// SOCKS5's version (passed to the fallback web server, which answers no
/// such thing), then a close, a reset, or silence and a close. One in four
/// sends 05 instead and a greeting the proxy refuses, garbage behind it:
/// that one stays with the SOCKS5 dialogue and is refused as ever, and the
/// web server never sees it.
Outcome Storm::scanner(std::uint64_t variant, std::mt19937_64& random)
{
    if (shared == nullptr)
        return failed("no web server (--web-port)");
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    Bytes b(3 + random() % 1998);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(random());
    if (scannerSpeaksSocks(variant))
    {
        // 05 01 and a method other than 02: refused with lists read or not.
        b[0] = 0x05;
        b[1] = 0x01;
        if (b[2] == 0x02)
            b[2] = 0x03;
        c.send(b);
        return refusedWith(c, {0x05, 0xFF}) ? Outcome{} : failed("05 and garbage answered or left open");
    }
    if (b[0] == 0x05)
        b[0] = 0x06;
    if (!c.send(b))
        return failed("send");
    // Passed on before it goes: a reset could otherwise take the bytes with it.
    if (!shared->web.waitForClient(c.localPort(), 5s))
        return failed("not passed to the web server");
    switch (variant % 3)
    {
    case 0: c.close(); break;
    case 1: c.reset(); break;
    default:
    {
        // The web server answers nothing that is no request, and the
        // proxy keeps the connection.
        c.setTimeout(std::chrono::milliseconds(50 + random() % 200));
        Bytes got;
        if (c.readExact(1, got) != TlsClient::End::timeout)
            return failed("answered or closed during the silence");
        c.close();
        break;
    }
    }
    return {};
}
} // namespace storm
