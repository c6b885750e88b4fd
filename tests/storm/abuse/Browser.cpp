#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
/// A browser: a TLS handshake (offering ALPN http/1.1, h2 and http/1.1, or
/// none; TLS 1.3 or 1.2), then one HTTP request, two pipelined in one
/// record, or one a byte per record. The proxy passes it to the fallback
/// web server, whose answer must come back exactly; that server checks that
/// the PROXY header names this client's own address and port.
Outcome Storm::browser(std::uint64_t variant)
{
    if (shared == nullptr)
        return failed("no web server (--web-port)");
    static const char* const offers[] = {"\x08http/1.1", "\x02h2\x08http/1.1", nullptr};
    const char* alpn = offers[variant % 3];
    TlsClient c;
    if (!connectTcp(c, t.proxy))
        return failed("connect");
    if (!c.handshake({.maxVersion = variant / 3 % 2 == 1 ? TLS1_2_VERSION : 0, .alpn = alpn}))
        return failed("handshake");
    // The fallback makes the proxy answer a browser's ALPN with http/1.1.
    if (c.alpnSelected() != (alpn != nullptr ? "http/1.1" : ""))
        return failed("ALPN '" + c.alpnSelected() + "' selected");
    const std::string request =
        "GET /hello/" + std::to_string(c.localPort()) + " HTTP/1.1\r\nHost: www.storm\r\nUser-Agent: storm\r\n\r\n";
    const Bytes one(request.begin(), request.end());
    const int style = static_cast<int>(variant / 6 % 3);
    const int requests = style == 1 ? 2 : 1;
    bool sent;
    if (style == 0)
        sent = c.send(one);
    else if (style == 1)
        sent = c.send(concat({one, one}));
    else
        sent = c.sendByteByByte(one, std::chrono::microseconds(100));
    if (!sent)
        return failed("request not sent");
    const std::string& answer = WebServer::answer();
    Bytes back;
    if (c.readExact(answer.size() * requests, back) != TlsClient::End::data)
        return failed("answer cut short");
    for (int i = 0; i < requests; ++i)
        if (!std::equal(answer.begin(), answer.end(), back.begin() + static_cast<std::ptrdiff_t>(i * answer.size())))
            return failed("answer " + std::to_string(i + 1) + " differs: " +
                          std::string(back.begin(), back.begin() + 40));
    variant % 2 ? c.closeNotifyAndClose() : c.reset();
    return {true, "", back.size()};
}
} // namespace storm
