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

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port)
{
    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = ipv4Endpoint(address, port);
    if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        throw std::runtime_error("cannot bind a UDP socket on " + address);
}

UdpPeer::~UdpPeer()
{
    ::close(socketFd);
}

std::uint16_t UdpPeer::port() const
{
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
}

bool UdpPeer::sendTo(const Bytes& datagram, const sockaddr_in& to)
{
    return ::sendto(socketFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
}

bool UdpPeer::sendTo(const Bytes& datagram, const std::string& address, std::uint16_t port)
{
    return sendTo(datagram, ipv4Endpoint(address, port));
}

std::optional<UdpPeer::Bytes> UdpPeer::receive(std::chrono::milliseconds wait, sockaddr_in* from)
{
    pollfd ready{socketFd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
        return std::nullopt;
    Bytes datagram(65536);
    sockaddr_in source{};
    socklen_t size = sizeof source;
    const ssize_t got =
        ::recvfrom(socketFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&source), &size);
    if (got < 0)
        return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    if (from)
        *from = source;
    return datagram;
}

UdpEcho::UdpEcho(const std::string& address) : peer(address)
{
    worker = std::thread([this] {
        // Polls a tenth of a second at a time, so that destruction is quick.
        while (!stopping)
        {
            sockaddr_in from{};
            const auto datagram = peer.receive(std::chrono::milliseconds(100), &from);
            if (!datagram)
                continue;
            {
                std::lock_guard lock(mutex);
                last = from;
            }
            ++count;
            peer.sendTo(*datagram, from);
        }
    });
}

UdpEcho::~UdpEcho()
{
    stopping = true;
    worker.join();
}

sockaddr_in UdpEcho::lastSender()
{
    std::lock_guard lock(mutex);
    return last;
}
