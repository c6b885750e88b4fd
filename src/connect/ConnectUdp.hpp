#pragma once

#include "common/Net.hpp"
#include "connect/ConnectContext.hpp"
#include "net/TlsStream.hpp"
#include "socks5/Datagram.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using udp = asio::ip::udp;

/// One local client's UDP ASSOCIATE, once the server has taken the request
/// for datagrams inside the stream: the local UDP port named in the success
/// reply, and the datagrams between it and the server's TLS connection.
///
/// Datagrams are taken from the local client's own address alone: from the
/// port its request named, or, when it named none, from the port its first
/// whole datagram came from. Each one (RFC 1928's header and the data) goes
/// to the server as one frame as it came; frames from the server go to that
/// port as they come. What cannot be carried (a bad header, a fragment, a
/// full queue, an answer before the local client has sent anything) is
/// dropped, as a network drops a datagram. The association ends with the
/// local TCP connection or the server's TLS connection, and ends both.
///
/// The UDP port is opened (openPort) before the server is asked, so that a
/// local failure costs no connection to it; ConnectSession opens it, leads
/// the server leg as for a CONNECT, and hands over here on the server's
/// success.
class ConnectUdp : public std::enable_shared_from_this<ConnectUdp>
{
public:
    /// A UDP socket bound to the address the local client reached
    /// tlsocks-connect at (the local TCP connection's own address, an
    /// IPv4-mapped one as its IPv4 address), port 0.
    static udp::socket openPort(tcp::socket& local, error_code& ec);

    /// Takes over the local connection, its UDP port and the server's TLS
    /// connection after its success reply. The client's port is the one its
    /// first whole datagram comes from: the port its request named is not
    /// relied on, as clients (v2ray) name the destination's there.
    ConnectUdp(tcp::socket local, udp::socket port, std::unique_ptr<TlsStream> server,
               std::shared_ptr<ConnectContext> context);

    ConnectUdp(const ConnectUdp&) = delete;
    ConnectUdp& operator=(const ConnectUdp&) = delete;

    /// Writes the success reply naming the UDP port, then carries datagrams.
    void start();

    /// Frames waiting for the server beyond this are dropped whole.
    static constexpr std::size_t queueLimit = 256 * 1024;

private:
    /// Reads the local connection until it ends; its bytes mean nothing.
    void watchLocal();
    /// Local client to server: one datagram, then its frame.
    void receiveDatagram();
    /// Whether a datagram from `sender` is the local client's: its address,
    /// and the port asked for or taken.
    bool fromClient(const udp::endpoint& sender);
    /// Writes what the queue holds, one batch at a time.
    void flushToServer();
    /// Server to local client: two bytes of length, then the datagram.
    void readFrameLength();
    void readFrame(std::size_t size);
    /// The local client is gone: the server hears a closure alert when no
    /// write is in the way, then everything closes.
    void endFromLocal();
    void closeAll();

    tcp::socket local;
    udp::socket port;
    std::unique_ptr<TlsStream> server;
    const std::shared_ptr<ConnectContext> contextHold;
    ConnectContext& context;
    /// The local client's address, and where it sends from once known.
    asio::ip::address clientAddress;
    std::optional<udp::endpoint> client;
    socks5::FrameQueue toServer{queueLimit};
    std::vector<std::uint8_t> reply;
    /// One byte more than a frame can hold, so that a datagram too long
    /// for one shows as such instead of being cut to size.
    std::vector<std::uint8_t> upDatagram = std::vector<std::uint8_t>(socks5::maxFrameSize + 1);
    udp::endpoint sender;
    std::array<std::uint8_t, socks5::frameLengthSize> frameLength{};
    std::vector<std::uint8_t> downFrame = std::vector<std::uint8_t>(socks5::maxFrameSize);
    std::array<std::uint8_t, 512> localBytes{};
    /// The local side is closed and the closure alert is on its way: the
    /// local side's pending operations end quietly.
    bool ending = false;
    /// Everything is closed: pending operations only let go.
    bool ended = false;
};
