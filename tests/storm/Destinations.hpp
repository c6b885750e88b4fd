#pragma once

// Loopback destinations that the proxy connects to: an echo server and a
// source that pushes a fixed number of bytes. Each runs one epoll thread.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace storm
{
/// What a source destination sends, over and over: 64 KiB of fixed bytes.
const std::vector<std::uint8_t>& sourceBlock();

class Destination
{
public:
    enum class Kind
    {
        echo,   ///< sends back every byte it receives
        source,   ///< ignores input, pushes `sourceBytes` bytes, then closes
        download, ///< ignores input, pushes `sourceBytes` bytes, closes when the client does
    };

    /// Listens on 127.0.0.1 with an ephemeral port and starts serving.
    explicit Destination(Kind kind, std::uint64_t sourceBytes = 0);
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    std::uint16_t port() const { return listenPort; }
    /// Bytes written to all connections so far.
    std::uint64_t bytesOut() const { return written.load(); }
    /// Connections accepted so far, and currently open.
    std::uint64_t accepted() const { return acceptedCount.load(); }
    std::int64_t open() const { return openCount.load(); }

private:
    void run();

    Kind kind;
    std::uint64_t sourceBytes;
    int listener = -1;
    int epoll = -1;
    int wake = -1;
    std::uint16_t listenPort = 0;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> acceptedCount{0};
    std::atomic<std::int64_t> openCount{0};
    std::thread worker;
};
} // namespace storm
