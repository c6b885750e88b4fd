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
    if (!c.connectTcpBare(t.proxy))
        return failed("connect");
    Bytes b;
    switch (variant % 3)
    {
    case 0:
    {
        const std::string line = "PROXY UNKNOWN " + std::string(94 + random() % 2000, 'x');
        b.assign(line.begin(), line.end());
        break;
    }
    case 1:
    {
        const std::string line = "PROXY TCP4 198.51.100.1 192.0.2.1 1024 8043" + std::string(64 + random() % 64, ' ') + "\r\n";
        b.assign(line.begin(), line.end());
        break;
    }
    default:
    {
        // 2,033 to 65,535 bytes announced; some of them sent.
        const std::uint16_t length = static_cast<std::uint16_t>(2033 + random() % (65536 - 2033));
        b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
        b.resize(b.size() + random() % 4096, 0x00);
        break;
    }
    }
    // The proxy may close (and reset) before all of it is sent.
    c.sendRaw(b);
    if (!c.closedPlain(5s))
        return failed("not closed");
    return {};
}
} // namespace storm
