/*
 * Stretches one SOCKS5 field per run to 255 bytes, picked by variant % 3: the method list, the
 * login's two strings, or the domain name. The last two cases first get through the steps before
 * theirs, reading each reply, so that refusedWith sees only the refusal.
 */
#include "Storm.hpp"

namespace storm
{
Outcome Storm::overlong(std::uint64_t variant)
{
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    if (variant % 3 == 0)
    {
        // 255 methods, none of them 00 or 02: refused with lists read or not.
        Bytes greeting{0x05, 0xFF};
        // Values 0 and 2 turn into 0x80 and 0x82, which therefore occur twice; the list ends at
        // 0xFE.
        for (int i = 0; i < 255; ++i)
            greeting.push_back(static_cast<std::uint8_t>(i == 0 || i == 2 ? 0x80 + i : i));
        c.send(greeting);
        return refusedWith(c, {0x05, 0xFF}) ? Outcome{} : failed("255-method greeting answered");
    }
    if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
        return failed("method reply");
    if (variant % 3 == 1)
    {
        c.send(socks::login(std::string(255, 'u'), std::string(255, 'p')));
        return refusedWith(c, {0x01, 0x01}) ? Outcome{} : failed("255-byte login answered");
    }
    if (!c.send(socks::login(t.user, t.password)) || !c.receiveExpect({0x01, 0x00}))
        return failed("status reply");
    // A 255-byte name the resolver refuses without asking anyone.
    std::string name(255, 'n');
    // Overwrites a byte, so the length stays 255.
    name[0] = '\0';
    c.send(socks::connectDomain(name, echoPort));
    return refusedWith(c, {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}) ? Outcome{}
                                                                      : failed("255-byte name answered");
}
} // namespace storm
