#include "Storm.hpp"

namespace storm
{
/// Relays 1 MiB each way. Variants: pipelined or step by step, IPv4 or
/// name form, TLS 1.3 or 1.2, TLS 1.3 key updates during the relay, and,
/// when the proxy is permissive, a method list or no authentication.
Outcome Storm::good(std::uint64_t variant)
{
    RelayStyle style;
    if (variant % 3 == 1)
        style.maxTlsVersion = TLS1_2_VERSION;
    if (permissive && variant % 6 == 5)
        style.greeting = {0x05, 0x03, 0x01, 0x00, 0x02};
    if (permissive && variant % 6 == 3)
    {
        style.greeting = {0x05, 0x01, 0x00};
        style.noAuth = true;
    }
    TlsClient c;
    std::string why;
    if (!openRelay(c, t.proxy, t.user, t.password, request(variant), variant % 4 < 2, why, nullptr, style))
        return failed(why);
    c.setNonBlocking();
    Exchange e(c.ssl(), 1000 + variant, relayBytes, relayBytes);
    if (variant % 5 == 4)
        e.keyUpdateEvery(64 * 1024);
    if (!e.runAlone(c.fd(), 120s))
        return failed(e.error());
    return {true, "", 2 * relayBytes};
}
} // namespace storm
