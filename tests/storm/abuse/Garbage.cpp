#include "Storm.hpp"

namespace storm
{
/// Bytes that are not TLS at all.
Outcome Storm::garbage(std::uint64_t variant, std::mt19937_64& random)
{
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    Bytes b;
    switch (variant % 4)
    {
    case 0: b.resize(1 + random() % 2000); for (auto& x : b) x = static_cast<std::uint8_t>(random()); break;
    case 1: b = socks::greeting(0x02); break;
    case 2: { std::string get = "GET / HTTP/1.0\r\n\r\n"; b.assign(get.begin(), get.end()); break; }
    default: b = {0x16, 0x03, 0x01, 0xFF, 0xFF, 0x01}; break; // a record header promising 64 KiB
    }
    c.sendPlain(b);
    c.drain(300ms);
    variant % 2 ? c.reset() : c.close();
    return {};
}
} // namespace storm
