#pragma once

// UDP for the tests of UDP associations: a socket that sends and receives
// with a time limit, and an echo server on a thread of its own.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// A UDP socket bound to a loopback address, IPv4 or IPv6 (port 0: any).
class UdpPeer
{
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit UdpPeer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const;
    bool sendTo(const Bytes& datagram, const sockaddr_in& to);
    bool sendTo(const Bytes& datagram, const std::string& address, std::uint16_t port);
    /// The next datagram within `wait`, and where it came from (an IPv4
    /// sender only); nothing when none came.
    std::optional<Bytes> receive(std::chrono::milliseconds wait, sockaddr_in* from = nullptr);
    /// The same, for senders of either family.
    std::optional<Bytes> receiveAny(std::chrono::milliseconds wait, sockaddr_storage& from);
    bool sendTo(const Bytes& datagram, const sockaddr_storage& to);
    int fd() const { return socketFd; }

private:
    int socketFd = -1;
};

/// Echoes every datagram to where it came from, until destroyed.
class UdpEcho
{
public:
    /// "127.0.0.1", or "::1".
    explicit UdpEcho(const std::string& address = "127.0.0.1");
    ~UdpEcho();

    std::uint16_t port() const { return peer.port(); }
    std::size_t received() const { return count.load(); }
    /// Where the last IPv4 datagram came from (the proxy's outbound socket).
    sockaddr_in lastSender();

private:
    UdpPeer peer;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    sockaddr_in last{};
    std::thread worker;
};

sockaddr_in ipv4Endpoint(const std::string& address, std::uint16_t port);
