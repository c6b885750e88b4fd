#include "Storm.hpp"

namespace storm
{
/// No valid PROXY header: random bytes, a TLS client that skipped the
/// balancer, a SOCKS5 greeting in clear, a version 2 header with a field no
/// version allows, a version 1 line with a bad address or port. Closed at
/// once without a byte.
Outcome Storm::garbageProxyHeader(std::uint64_t variant, std::mt19937_64& random)
{
    TlsClient c;
    if (!connectTcpBare(c, t.proxy))
        return failed("connect");
    if (variant % 6 == 1)
    {
        // The ClientHello where the header was due: the handshake fails.
        if (c.handshake())
            return failed("TLS served without a header");
        return {};
    }
    Bytes b;
    switch (variant % 6)
    {
    case 0:
        b.resize(1 + random() % 2000);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        if (b[0] == 'P' || b[0] == 0x0D)
            b[0] = 0x00; // not the start of either version
        break;
    case 2:
        b = socks::greeting(0x02);
        break;
    case 3:
    {
        // A version 2 header with one field no version allows.
        b = proxyHeaderFor(variant * 4); // a version 2 one
        const int field = static_cast<int>(random() % 4);
        if (field == 0)
            b[12] = 0x11; // version 1 in binary
        else if (field == 1)
            b[12] = 0x23; // command 3
        else if (field == 2)
            b[13] = 0x51; // family 5
        else
            b[13] = 0x14; // transport 4
        break;
    }
    case 4:
    {
        b = proxyheader::v1("TCP4", variant % 12 == 4 ? "198.51.100.300 192.0.2.1 1024 8043"
                                                      : "198.51.100.3 192.0.2.1 01024 8043");
        break;
    }
    default:
    {
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        b.assign(get.begin(), get.end());
        break;
    }
    }
    c.sendPlain(b);
    if (!c.closedPlain(5s))
        return failed("not closed");
    return {};
}
} // namespace storm
