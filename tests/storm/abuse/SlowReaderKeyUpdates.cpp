#include "Storm.hpp"

namespace storm
{
/// Stops reading a download until the proxy's socket toward it is full
/// (its write cut short), then asks for TLS 1.3 key updates: the proxy
/// answers each from inside a read while a record of its own is
/// half-sent. Then reads on, asking again now and then. Every byte must
/// arrive.
Outcome Storm::slowReaderKeyUpdates(std::uint64_t variant)
{
    TlsClient c;
    std::string why;
    if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), sourcePort), true, why))
        return failed(why);
    c.setNonBlocking();
    const auto& block = sourceBlock();
    std::uint64_t received = 0;
    std::uint64_t nextUpdate = 0;
    bool carrierPending = false;
    std::uint8_t in[16384];
    int lastError = 0;
    // Long enough for the destination to fill the proxy's socket buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 50 * (variant % 4)));
    const auto until = Clock::now() + 60s;
    while (received < slowDownloadBytes && Clock::now() < until)
    {
        if (received >= nextUpdate && !carrierPending)
        {
            nextUpdate += 256 * 1024 + 4096 * (variant % 16);
            if (SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1)
                return failed("key update refused");
            carrierPending = true;
        }
        // The update goes out with the next record: one byte that the
        // destination ignores.
        if (carrierPending && SSL_write(c.ssl(), "k", 1) == 1)
        {
            carrierPending = false;
            if (received == 0)
                std::this_thread::sleep_for(50ms); // the proxy answers while still stuck
        }
        const int n = SSL_read(c.ssl(), in, sizeof in);
        if (n <= 0)
        {
            lastError = SSL_get_error(c.ssl(), n);
            if (lastError != SSL_ERROR_WANT_READ)
                break;
            pollfd ready{c.fd(), POLLIN, 0};
            ::poll(&ready, 1, 50);
            continue;
        }
        for (int i = 0; i < n; ++i)
            if (in[i] != block[(received + static_cast<std::uint64_t>(i)) % block.size()])
                return failed("byte " + std::to_string(received + static_cast<std::uint64_t>(i)) + " differs");
        received += static_cast<std::uint64_t>(n);
    }
    if (received != slowDownloadBytes)
        return failed("download ended after " + std::to_string(received) + " bytes (TLS error " +
                      std::to_string(lastError) + ")");
    c.close();
    return {true, "", received};
}
} // namespace storm
