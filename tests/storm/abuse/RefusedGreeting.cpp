#include "Storm.hpp"

namespace storm
{
/// Greetings the proxy must refuse without a reply: 05 01 00 above all
/// while no-auth is off; lists without 02 (or 00) when lists are read.
Outcome Storm::refusedGreeting(std::uint64_t variant)
{
    static const Bytes strict[] = {
        {0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x02},
        {0x04, 0x01, 0x02}, {0x05, 0x01, 0xFF}, {0x05, 0x01, 0x01}, {0x05, 0x00, 0x02}};
    static const Bytes permissiveOnes[] = {
        {0x05, 0x01, 0x01}, {0x05, 0x03, 0x01, 0x03, 0xFF}, {0x04, 0x01, 0x02},
        {0x05, 0x01, 0xFF}, {0x05, 0x00, 0x02}, {0x04, 0x02, 0x00, 0x02}};
    const Bytes& greeting = permissive ? permissiveOnes[variant % std::size(permissiveOnes)]
                                       : strict[variant % std::size(strict)];
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    c.send(greeting);
    if (!refusedWith(c, {0x05, 0xFF}))
        return failed("greeting answered or left open");
    return {};
}
} // namespace storm
