#include "Storm.hpp"

namespace storm
{
/// Keeps both directions of its relay busy at full speed: downloads as fast
/// as it can read while it uploads as fast as the proxy takes, so that the
/// proxy finds this session's sockets ready every time it looks. The proxy
/// must still give every other session its turn; every downloaded byte must
/// arrive.
Outcome Storm::fireHose(std::uint64_t variant)
{
    TlsClient c;
    std::string why;
    if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), sourcePort), true, why))
        return failed(why);
    c.setNonBlocking();
    const auto& block = sourceBlock();
    std::vector<std::uint8_t> out(8192 + 1024 * (variant % 8), static_cast<std::uint8_t>(variant));
    std::uint64_t received = 0;
    std::uint8_t in[16384];
    int lastError = 0;
    const auto until = Clock::now() + 60s;
    while (received < slowDownloadBytes && Clock::now() < until)
    {
        // The destination discards what it gets: upload whenever the proxy
        // takes it.
        const int w = SSL_write(c.ssl(), out.data(), static_cast<int>(out.size()));
        bool progressed = w > 0;
        const int n = SSL_read(c.ssl(), in, sizeof in);
        if (n > 0)
        {
            for (int i = 0; i < n; ++i)
                if (in[i] != block[(received + static_cast<std::uint64_t>(i)) % block.size()])
                    return failed("byte " + std::to_string(received + static_cast<std::uint64_t>(i)) +
                                  " differs");
            received += static_cast<std::uint64_t>(n);
            progressed = true;
        }
        else
        {
            lastError = SSL_get_error(c.ssl(), n);
            if (lastError != SSL_ERROR_WANT_READ && lastError != SSL_ERROR_WANT_WRITE)
                break;
        }
        if (!progressed)
        {
            pollfd ready{c.fd(), POLLIN | POLLOUT, 0};
            ::poll(&ready, 1, 50);
        }
    }
    if (received != slowDownloadBytes)
        return failed("download ended after " + std::to_string(received) + " bytes (TLS error " +
                      std::to_string(lastError) + ")");
    c.close();
    return {true, "", received};
}
} // namespace storm
