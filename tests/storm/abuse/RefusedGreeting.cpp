#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
namespace
{
const Bytes& greetingOf(std::uint64_t variant, bool permissive)
{
    static const Bytes strict[] = {
        {0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x02},
        {0x04, 0x01, 0x02}, {0x05, 0x01, 0xFF}, {0x05, 0x01, 0x01}, {0x05, 0x00, 0x02}};
    static const Bytes permissiveOnes[] = {
        {0x05, 0x01, 0x01}, {0x05, 0x03, 0x01, 0x03, 0xFF}, {0x04, 0x01, 0x02},
        {0x05, 0x01, 0xFF}, {0x05, 0x00, 0x02}, {0x04, 0x02, 0x00, 0x02}};
    return permissive ? permissiveOnes[variant % std::size(permissiveOnes)] : strict[variant % std::size(strict)];
}
} // namespace

bool greetingFallsBack(std::uint64_t variant, bool permissive)
{
    return greetingOf(variant, permissive)[0] != 0x05;
}

/// Greetings the proxy must refuse without a reply: 05 01 00 above all
/// while no-auth is off; lists without 02 (or 00) when lists are read.
/// With a fallback, a greeting of another version (04) is no SOCKS5 client:
/// it goes to the web server, which answers nothing.
Outcome Storm::refusedGreeting(std::uint64_t variant)
{
    const Bytes& greeting = greetingOf(variant, permissive);
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    c.send(greeting);
    if (shared != nullptr && greetingFallsBack(variant, permissive))
    {
        if (!shared->web.waitForClient(c.localPort(), 5s))
            return failed("version 4 greeting not passed to the web server");
        c.close();
        return {};
    }
    if (!refusedWith(c, {0x05, 0xFF}))
        return failed("greeting answered or left open");
    return {};
}
} // namespace storm
