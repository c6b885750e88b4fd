#pragma once

// Loopback destinations for many connections at once: one epoll thread
// serves them all. The storm and the load client put them behind the proxy;
// the unit tests' scripted destinations are LoopbackServer's.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

/// What a source sends, over and over: 64 KiB of fixed bytes.
const std::vector<std::uint8_t>& sourceBlock();

/// The header that starts every connection of a `commanded` destination:
/// one command byte and a 64-bit big-endian count.
namespace command
{
constexpr std::uint8_t source = 'S'; ///< send count bytes, then wait for the close
constexpr std::uint8_t sink = 'K';   ///< read count bytes, answer `sinkDone`, wait for the close
constexpr std::uint8_t echo = 'E';   ///< return every byte read (count unused)
constexpr std::uint8_t sinkDone = 'k';
constexpr std::size_t headerSize = 9;

void encodeHeader(std::uint8_t command, std::uint64_t count, std::uint8_t* out);
} // namespace command

class Destination
{
public:
    enum class Kind
    {
        echo,      ///< sends back every byte it receives
        source,    ///< ignores input, pushes `sourceBytes` bytes, then closes
        download,  ///< ignores input, pushes `sourceBytes` bytes, closes when the client does
        commanded, ///< each connection's header says what it does (see `command`)
    };

    /// Listens on 127.0.0.1 with an ephemeral port and starts serving.
    explicit Destination(Kind kind, std::uint64_t sourceBytes = 0);
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    /// A listening socket on 127.0.0.1 with an ephemeral port, for `serve`.
    static int listenLoopback(std::uint16_t& port);
    /// Serves the listening socket on the calling thread, for good.
    static void serve(int listenFd, Kind kind);

    std::uint16_t port() const { return listenPort; }
    /// Bytes written to all connections so far.
    std::uint64_t bytesOut() const { return figures.written.load(); }
    /// Connections accepted so far, and currently open.
    std::uint64_t accepted() const { return figures.accepted.load(); }
    std::int64_t open() const { return figures.open.load(); }

    struct Figures
    {
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> accepted{0};
        std::atomic<std::int64_t> open{0};
    };

private:
    int listener = -1;
    int wake = -1;
    std::uint16_t listenPort = 0;
    Figures figures;
    std::thread worker;
};
