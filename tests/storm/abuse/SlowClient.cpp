/*
 * Takes one client through greeting, login, connect request and relay in lockstep, reading each
 * reply before sending the next message, so a failure names its step.
 */
#include "Storm.hpp"

namespace storm
{
/// Every byte of the dialogue and of a short relay in its own TLS record.
Outcome Storm::slow(std::uint64_t variant)
{
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    const auto pause = 200us;
    // Kept in a variable because the expected connect reply is derived from these same bytes.
    const Bytes req = request(variant);
    if (!c.sendByteByByte(socks::greeting(0x02), pause) || !c.receiveExpect({0x05, 0x02}))
        return failed("method reply");
    if (!c.sendByteByByte(socks::login(t.user, t.password), pause) || !c.receiveExpect({0x01, 0x00}))
        return failed("status reply");
    if (!c.sendByteByByte(req, pause) || !c.receiveExpect(socks::replyTo(req)))
        return failed("connect reply");
    Bytes data(1024);
    Pattern p(5000 + variant);
    p.fill(0, data.data(), data.size());
    Bytes back;
    // Reading starts only once all 1024 bytes are sent.
    if (!c.sendByteByByte(data) || c.readExact(data.size(), back) != TlsClient::End::data || back != data)
        return failed("slow relay");
    c.close();
    // Counts both directions: 1024 sent plus 1024 echoed makes 2048.
    return {true, "", 2 * data.size()};
}
} // namespace storm
