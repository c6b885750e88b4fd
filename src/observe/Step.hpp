#pragma once

// Where a session is: the steps it goes through, with the trace lines each
// writes and the access log's name for it. The SOCKS5 dialogue names its
// states by these steps too, so this header depends on nothing.

#include <array>
#include <cstddef>
#include <cstdint>

/// The steps of a session, in the order a session that relays goes through
/// them. Each step either reads or writes one message (or one part of it,
/// for the messages that are read by the lengths they carry) or waits for
/// one thing; its name is the session's name for it.
enum class Step : std::uint8_t
{
    /// The session begins: the time limit is set.
    start,
    /// With --proxy-protocol: the balancer's PROXY header (version 1 or 2),
    /// before any TLS byte.
    readProxyHeader,
    /// With --pass-sni: the ClientHello's server name, looked at before
    /// anything answers it.
    readClientHello,
    /// The TLS handshake, after a look at the first byte for a client that
    /// speaks SOCKS5 in clear.
    asyncHandshake,
    /// RFC 1928 version identifier/method selection message: VER, NMETHODS
    /// and the first METHOD.
    readClientVersion,
    /// The same message: the other NMETHODS - 1 methods of a list.
    readClientMethods,
    /// RFC 1928 METHOD selection message: 05 02 (user name/password).
    sendServerVersion,
    /// RFC 1928 METHOD selection message: 05 00 (no authentication).
    sendServerVersionNoAuth,
    /// RFC 1929 user name/password request: VER and ULEN.
    readLoginPassword,
    /// RFC 1929 user name/password request: UNAME and PLEN.
    readLoginUserName,
    /// RFC 1929 user name/password request: PASSWD.
    readLoginPasswordBytes,
    /// The request just read is checked: against --user, or by the users
    /// file's verifier off the event loop.
    checkLogin,
    /// RFC 1929 status reply: 01 00 (success).
    sendAuthStatus,
    /// RFC 1928 request: VER, CMD, RSV, ATYP and the first address byte.
    readConnectRequest,
    /// RFC 1928 request, domain name form: the name and DST.PORT.
    readConnectRequestPart2,
    /// RFC 1928 request, IPv4 form (or IPv6, with --accept-ipv6-requests):
    /// the other address bytes and DST.PORT.
    readConnectRequestPart2IpAddress,
    /// The DST.ADDR domain name is looked up.
    resolveDestination,
    /// The outbound TCP connection to one of the allowed addresses.
    connectDestination,
    /// RFC 1928 reply: succeeded, naming the requested address and port.
    sendConnectResponse,
    /// With --fallback: a client that does not speak SOCKS5 after the
    /// handshake is connected to the fallback server, which gets the PROXY
    /// header (if asked for) and the bytes read so far.
    connectFallback,
    /// With --pass-sni: a ClientHello that names a server passed on is
    /// connected to it, ClientHello and all, without a TLS handshake here.
    connectPassthrough,
    /// Bytes relayed both ways until both connections end.
    relay,
    /// With --udp: a UDP ASSOCIATE is answered and its datagrams relayed,
    /// until the client's connection ends or nothing moves for the limit.
    udpRelay,
};

/// What the session writes and reports of one step.
struct StepText
{
    /// The trace line written when the step starts; null: none.
    const char* begins;
    /// The trace line written when its operation completes, on success and
    /// on failure alike; null: none.
    const char* completes;
    /// The access log's name for the part of the dialogue the step is in:
    /// proxy-header, handshake, greeting, login, request, connect, fallback,
    /// passthrough, relay or udp.
    const char* part;
    /// A failed operation of this step writes the error's text before the
    /// close (from the login's status reply on; before it, a failure only
    /// closes).
    bool tellsFailure;
};

/// Every step's text, in the order of the steps.
inline constexpr std::array<StepText, static_cast<std::size_t>(Step::udpRelay) + 1> stepTexts{{
    {"ProxySession::start", nullptr, "handshake", false},
    {"ProxySession::readProxyHeader", "ProxySession::readProxyHeader inner", "proxy-header", false},
    {"ProxySession::readClientHello", "ProxySession::readClientHello inner", "handshake", false},
    {"ProxySession::asyncHandshake", "ProxySession::asyncHandshake inner", "handshake", false},
    {"ProxySession::readClientVersion", "ProxySession::readClientVersion inner", "greeting", false},
    {nullptr, nullptr, "greeting", false},
    {"ProxySession::sendServerVersion", "ProxySession::sendServerVersion inner", "greeting", false},
    {"ProxySession::sendServerVersionNoAuth", "ProxySession::sendServerVersionNoAuth inner", "greeting", false},
    {nullptr, nullptr, "login", false},
    {nullptr, nullptr, "login", false},
    {nullptr, nullptr, "login", false},
    {nullptr, nullptr, "login", false},
    {nullptr, nullptr, "login", true},
    // "iner" is how this line has always been spelled; scripts match it.
    {"ProxySession::readConnectRequest", "ProxySession::readConnectRequest iner", "request", true},
    {nullptr, nullptr, "request", true},
    {nullptr, nullptr, "request", true},
    {nullptr, nullptr, "connect", true},
    {nullptr, nullptr, "connect", true},
    {nullptr, nullptr, "connect", true},
    {"ProxySession::connectFallback", "ProxySession::connectFallback inner", "fallback", true},
    {"ProxySession::connectPassthrough", "ProxySession::connectPassthrough inner", "passthrough", true},
    {nullptr, nullptr, "relay", true},
    {"ProxySession::udpAssociate", nullptr, "udp", true},
}};

/// The text of a step.
constexpr const StepText& stepText(Step step)
{
    return stepTexts[static_cast<std::size_t>(step)];
}
