#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
namespace
{
/// A hello the proxy must answer itself: what it names, how it is padded
/// and framed, and whether the TLS library completes the handshake.
struct OtherHello
{
    const char* name;        ///< the server name sent
    std::size_t padding;     ///< bytes of an unknown extension
    std::size_t recordSize;  ///< 0: as the TLS library frames it
    bool completes;          ///< false: the handshake must fail (a NUL in the name)
};

/// "~" stands for a NUL byte, put in after the hello is made; "" for a
/// 255-byte name ending in ".pass.storm".
const OtherHello otherHellos[] = {
    {"pass.storm.evil", 0, 0, true},
    {"xpass.storm", 0, 0, true},
    {"pass.stor", 0, 0, true},
    {"pass storm", 0, 0, true},       // a byte no host name holds
    {"pass.storm!", 0, 0, true},
    {"", 0, 0, true},
    {"pass.storm~x", 0, 0, false},    // NUL: the TLS library refuses the hello
    {"pass.storm", 17000, 0, true},   // a hello past the 16 KiB the proxy looks at
    {"pass.storm", 3000, 1, true},    // 1-byte records: past 16 KiB on the wire
};
} // namespace

/// A ClientHello that must not be passed on: a name that only looks like
/// the one passed on, a name with bytes no host name has, a 255-byte name,
/// or the right name in a hello larger than the proxy looks at (by an
/// unknown extension, or by records of one byte each). The proxy
/// handshakes itself, and a SOCKS5 relay follows; a NUL in the name makes
/// the TLS library refuse the hello instead. Nothing may reach the echo.
Outcome Storm::otherServerName(std::uint64_t variant)
{
    const OtherHello& kind = otherHellos[variant % std::size(otherHellos)];
    std::string name = *kind.name != '\0' ? kind.name : std::string(244, 'a') + ".pass.storm";
    std::replace(name.begin(), name.end(), '~', 'X');
    MemoryTls tls(name, kind.padding);
    Bytes hello = tls.hello();
    if (!kind.completes)
    {
        const auto at = std::search(hello.begin(), hello.end(), name.begin(), name.end());
        if (at == hello.end())
            return failed("name not found in the hello");
        at[static_cast<std::ptrdiff_t>(name.find('X'))] = 0x00;
    }
    if (kind.recordSize != 0)
        hello = reframed(hello, kind.recordSize);
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.sendPlain(hello))
        return failed("connect");
    if (!kind.completes)
    {
        // An alert, or the close: never the hello coming back.
        Bytes got;
        const PlainEnd end = plainWait(c.fd(), 5s, &got);
        if (end == PlainEnd::timeout || (end == PlainEnd::data && got[0] != 0x15))
            return failed(end == PlainEnd::timeout ? "no answer to a NUL name"
                                                   : "answered with " + std::to_string(got[0]) + ", not an alert");
        c.close();
        return {};
    }
    if (!tls.finish(c.fd()))
        return failed("handshake with " + std::to_string(hello.size()) + " bytes of hello");
    const Bytes req = request(variant);
    Bytes dialogue = socks::greeting(0x02);
    const Bytes login = socks::login(t.user, t.password);
    dialogue.insert(dialogue.end(), login.begin(), login.end());
    dialogue.insert(dialogue.end(), req.begin(), req.end());
    Bytes got;
    const Bytes answers = concat({{0x05, 0x02, 0x01, 0x00}, socks::replyTo(req)});
    if (!tls.send(c.fd(), dialogue) || !tls.receive(c.fd(), answers.size(), got) || got != answers)
        return failed("dialogue");
    Bytes data(16 * 1024);
    Pattern(11000 + variant).fill(0, data.data(), data.size());
    if (!tls.send(c.fd(), data) || !tls.receive(c.fd(), data.size(), got) || got != data)
        return failed("relay");
    c.close();
    return {true, "", 2 * data.size()};
}
} // namespace storm
