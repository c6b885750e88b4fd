#include "SharedPort.hpp"
#include "Storm.hpp"

namespace storm
{
/// Uploads to a fallback web server that stops reading after the request
/// head: the proxy must hold the upload back with the buffers it has, not
/// take it all. The client pushes until nothing moves for 500 ms (at most
/// `stallUploadBytes`), notes how much went and the proxy's RSS, then
/// closes or resets; only then does the web server close its end, which
/// ends the session.
Outcome Storm::stalledFallback(std::uint64_t variant)
{
    if (shared == nullptr)
        return failed("no web server (--web-port)");
    TlsClient c;
    if (!connectTcp(c, t.proxy) || !c.handshake())
        return failed("handshake");
    const std::string head = "GET /stall/" + std::to_string(variant) + " HTTP/1.1\r\nHost: www.storm\r\n\r\n";
    // Released whatever happens below, so that the web server lets go.
    struct Release
    {
        WebServer& web;
        std::uint64_t id;
        ~Release() { web.release(id); }
    } release{shared->web, variant};
    if (!c.send(Bytes(head.begin(), head.end())))
        return failed("request not sent");
    c.setNonBlocking();
    std::vector<std::uint8_t> chunk(16384, static_cast<std::uint8_t>('u'));
    std::uint64_t taken = 0;
    auto lastMove = Clock::now();
    while (taken < stallUploadBytes && Clock::now() - lastMove < 500ms)
    {
        const int n = SSL_write(c.ssl(), chunk.data(), static_cast<int>(chunk.size()));
        if (n > 0)
        {
            taken += static_cast<std::uint64_t>(n);
            lastMove = Clock::now();
            continue;
        }
        const int e = SSL_get_error(c.ssl(), n);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
            return failed("upload ended after " + std::to_string(taken) + " bytes (TLS error " + std::to_string(e) + ")");
        pollfd ready{c.fd(), POLLOUT, 0};
        ::poll(&ready, 1, 100);
    }
    if (taken >= stallUploadBytes)
        return failed("all " + std::to_string(taken) + " bytes taken by a fallback that reads nothing");
    // The least of a few readings: with --controls the login verifier's
    // hashes (yescrypt, 16 MiB each, on two threads) come and go beside
    // the stalls.
    long rssKb = readProcess(t.pid).rssKb;
    for (int i = 0; i < 4; ++i)
    {
        std::this_thread::sleep_for(25ms);
        rssKb = std::min(rssKb, readProcess(t.pid).rssKb);
    }
    shared->noteStall(taken, rssKb);
    variant % 2 ? c.reset() : c.close();
    return {};
}
} // namespace storm
