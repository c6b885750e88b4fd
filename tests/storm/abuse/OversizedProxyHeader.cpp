#include "Storm.hpp"

namespace storm
{
/// A PROXY header longer than its format allows: a version 1 line with no
/// CRLF within 107 bytes (or with one only after them), a version 2 length
/// past the limit of 2,048 bytes. Closed without a byte, at the latest once
/// the limit is passed.
Outcome Storm::oversizedProxyHeader(std::uint64_t variant, std::mt19937_64& random)
{
    TlsClient c;
    if (!connectTcpBare(c, t.proxy))
        return failed("connect");
    Bytes b;
    switch (variant % 3)
    {
    case 0:
    {
        // A line with its CRLF cut off.
        b = proxyheader::v1("UNKNOWN", std::string(94 + random() % 2000, 'x'));
        b.resize(b.size() - 2);
        break;
    }
    case 1:
    {
        b = proxyheader::v1("TCP4", "198.51.100.1 192.0.2.1 1024 8043" + std::string(64 + random() % 64, ' '));
        break;
    }
    default:
    {
        // 2,033 to 65,535 bytes announced; some of them sent.
        const std::uint16_t length = static_cast<std::uint16_t>(2033 + random() % (65536 - 2033));
        b = proxyheader::v2(proxyheader::proxy, proxyheader::tcp4, Bytes(random() % 4096, 0x00), {}, length);
        break;
    }
    }
    // The proxy may close (and reset) before all of it is sent.
    c.sendPlain(b);
    if (!c.closedPlain(5s))
        return failed("not closed");
    return {};
}
} // namespace storm
