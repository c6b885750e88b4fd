/*
 * Sends and receives UDP datagrams on a socket of either IP family, and echoes them from a
 * background thread. A text address is first turned into a sockaddr_storage and the length that
 * fits its family, which the constructor needs to open and bind the socket. Both ways of receiving
 * end in receiveAny, which polls before it reads, so a silent peer costs no more than the wait
 * given. The echo thread shares three things with its owner: an atomic stop flag, an atomic
 * counter and the last IPv4 sender, which a mutex guards.
 */
#include "support/UdpPeer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

sockaddr_in ipv4Endpoint(const std::string& address, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return to;
}

namespace
{
/// The address and port in a form either family's socket calls take.
sockaddr_storage endpointOf(const std::string& address, std::uint16_t port, socklen_t& size)
{
    sockaddr_storage at{};
    if (address.find(':') == std::string::npos)
    {
        *reinterpret_cast<sockaddr_in*>(&at) = ipv4Endpoint(address, port);
        size = sizeof(sockaddr_in);
        return at;
    }
    auto& v6 = *reinterpret_cast<sockaddr_in6*>(&at);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    size = sizeof(sockaddr_in6);
    return at;
}
} // namespace

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port)
{
    socklen_t size = 0;
    const sockaddr_storage at = endpointOf(address, port, size);
    socketFd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<const sockaddr*>(&at), size) != 0)
        throw std::runtime_error("cannot bind a UDP socket on " + address);
}

UdpPeer::~UdpPeer()
{
    ::close(socketFd);
}

std::uint16_t UdpPeer::port() const
{
    // The port is at the same place in either family's address.
    sockaddr_storage at{};
    // The kernel is asked because a socket bound with port 0 got a free port that the
    // constructor's argument does not tell.
    socklen_t size = sizeof at;
    ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
}

bool UdpPeer::sendTo(const Bytes& datagram, const sockaddr_in& to)
{
    return ::sendto(socketFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
}

bool UdpPeer::sendTo(const Bytes& datagram, const sockaddr_storage& to)
{
    // The length follows the family stored in the address, so a source filled in by receiveAny can
    // be passed straight back, as the echo does.
    const socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::sendto(socketFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), size) ==
           static_cast<ssize_t>(datagram.size());
}

bool UdpPeer::sendTo(const Bytes& datagram, const std::string& address, std::uint16_t port)
{
    socklen_t size = 0;
    return sendTo(datagram, endpointOf(address, port, size));
}

std::optional<UdpPeer::Bytes> UdpPeer::receive(std::chrono::milliseconds wait, sockaddr_in* from)
{
    sockaddr_storage source{};
    auto datagram = receiveAny(wait, source);
    // A datagram from an IPv6 sender is still returned, but leaves `*from` as it was.
    if (datagram && from && source.ss_family == AF_INET)
        *from = *reinterpret_cast<const sockaddr_in*>(&source);
    return datagram;
}

std::optional<UdpPeer::Bytes> UdpPeer::receiveAny(std::chrono::milliseconds wait, sockaddr_storage& from)
{
    pollfd ready{socketFd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
        return std::nullopt;
    // More than the largest UDP payload, so no datagram is cut short. An empty datagram comes back
    // as an empty vector, not as nullopt.
    Bytes datagram(65536);
    socklen_t size = sizeof from;
    const ssize_t got =
        ::recvfrom(socketFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0)
        return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    return datagram;
}

UdpEcho::UdpEcho(const std::string& address) : peer(address)
{
    worker = std::thread([this] {
        // Polls a tenth of a second at a time, so that destruction is quick.
        while (!stopping)
        {
            sockaddr_storage from{};
            const auto datagram = peer.receiveAny(std::chrono::milliseconds(100), from);
            if (!datagram)
                continue;
            if (from.ss_family == AF_INET)
            {
                std::lock_guard lock(mutex);
                last = *reinterpret_cast<const sockaddr_in*>(&from);
            }
            // Sender and count are updated before the echo leaves, so a client that has its answer
            // finds both current.
            ++count;
            peer.sendTo(*datagram, from);
        }
    });
}

UdpEcho::~UdpEcho()
{
    // The flag goes first, or the join would wait forever; `peer` closes its socket only after the
    // thread has ended.
    stopping = true;
    worker.join();
}

sockaddr_in UdpEcho::lastSender()
{
    std::lock_guard lock(mutex);
    return last;
}
