#pragma once

#include "common/Net.hpp"
#include "net/TlsStream.hpp"
#include "observe/Metrics.hpp"
#include "observe/SessionReport.hpp"
#include "session/ProxySettings.hpp"
#include "socks5/Datagram.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

/// What an association tells the session it belongs to.
class AssociationOwner
{
public:
    /// The client's connection ended (`ec` empty) or failed: the owner ends
    /// the session, which closes the association.
    virtual void associationEnded(Outcome cause, const error_code& ec) = 0;

protected:
    ~AssociationOwner() = default;
};

/// The datagrams of one UDP ASSOCIATE, from the client's side to their
/// destinations and their answers back, for as long as the client's TLS
/// connection lasts.
///
/// The client's datagrams come inside its TLS connection, framed, or to a
/// relay port opened for the association. Each is checked on its own
/// (header, fragment, size, rate, destination rules, the number of
/// destinations) and sent from a socket of its destination's family, opened
/// when first needed; answers are taken only from where the client sent to.
/// Datagrams are sent without waiting: one the kernel has no room for is
/// lost, as on any network, and never holds up the others. Toward the
/// client in the stream, frames wait in a bounded queue; one it has no room
/// for is dropped whole.
///
/// Every pending operation holds the reference it was started with, so the
/// session lives as long as its association does.
class UdpAssociation
{
public:
    using udp = asio::ip::udp;

    UdpAssociation(TlsStream& client, const ProxySettings& settings, Metrics* metrics, SessionReport& report,
                   AssociationOwner& owner);
    ~UdpAssociation();

    UdpAssociation(const UdpAssociation&) = delete;
    UdpAssociation& operator=(const UdpAssociation&) = delete;

    /// With a relay port: binds it on `local` (the address the client
    /// reached the server at), taking datagrams only from `clientAddress`,
    /// and from the port its first whole datagram came from. The port the
    /// request named is not relied on: clients (v2ray) name the
    /// destination's there. Returns the port's endpoint.
    udp::endpoint openRelayPort(const asio::ip::address& local, const asio::ip::address& clientAddress,
                                error_code& ec);
    /// Starts reading the client: its frames, or its connection (only to see
    /// it end) and the relay port; `hold` keeps the owner alive while any
    /// operation is pending.
    void start(const std::shared_ptr<void>& hold);
    /// Closes every socket; pending operations end without effect.
    void close();
    /// When a datagram last moved either way.
    std::chrono::steady_clock::time_point lastActive() const { return lastActivity; }

    /// Frames that may gather toward the client while a batch is written,
    /// in bytes (at least two of the largest frames --udp-max-datagram
    /// allows).
    static constexpr std::size_t queueLimit = 64 * 1024;
    /// Datagrams that may wait for their name's lookup, per name and in all.
    static constexpr std::size_t waitingPerName = 8;
    static constexpr std::size_t waitingInAll = 32;

private:
    struct Name
    {
        bool pending = true;
        std::vector<asio::ip::address> addresses;
        /// Datagrams (header and payload) that arrived during the lookup.
        std::vector<std::vector<std::uint8_t>> waiting;
    };

    void readFrameLength(const std::shared_ptr<void>& hold);
    void readFrame(std::size_t length, const std::shared_ptr<void>& hold);
    void skipFrame(std::size_t left, const std::shared_ptr<void>& hold);
    void watchClient(const std::shared_ptr<void>& hold);
    void receiveRelayPort(const std::shared_ptr<void>& hold);
    void receiveAnswers(udp::socket& socket, std::vector<std::uint8_t>& buffer, udp::endpoint& sender,
                        const std::shared_ptr<void>& hold);

    /// A datagram that reached the relay port, from `sender`.
    void takeFromRelayPort(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                           const std::shared_ptr<void>& hold);
    /// One datagram from the client, header and payload.
    void fromClient(std::span<const std::uint8_t> datagram, const std::shared_ptr<void>& hold);
    void lookUp(const std::string& host, const std::shared_ptr<void>& hold);
    void sendTo(const udp::endpoint& destination, std::span<const std::uint8_t> payload,
                const std::shared_ptr<void>& hold);
    /// An answer from `source` goes to the client.
    void toClient(const udp::endpoint& source, std::span<const std::uint8_t> payload,
                  const std::shared_ptr<void>& hold);
    void flush(const std::shared_ptr<void>& hold);
    /// The socket for the family of `destination`, opened (and its answers
    /// read) when first needed; null when it cannot be.
    udp::socket* outbound(const udp::endpoint& destination, const std::shared_ptr<void>& hold);
    bool takeToken();
    void drop(Metrics::Drop why);
    void ended(Outcome cause, const error_code& ec);

    TlsStream& client;
    const ProxySettings& settings;
    const ProxySettings::UdpLimits& limits;
    Metrics* metrics;
    SessionReport& report;
    AssociationOwner& owner;
    bool inStream = true;
    bool closed = false;

    udp::socket relayPort;
    asio::ip::address clientAddress;
    /// The client's port, once its first whole datagram has come.
    std::uint16_t clientPort = 0;
    udp::socket out4;
    udp::socket out6;
    /// Where the client has sent to: only answers from these are relayed.
    std::set<udp::endpoint> destinations;
    std::map<std::string, Name> names;
    /// Datagrams waiting for lookups, in all names.
    std::size_t waitingCount = 0;

    /// The client's datagrams: a frame or a relay-port datagram, and one
    /// byte more to tell one that is too large.
    std::vector<std::uint8_t> upBuffer;
    std::array<std::uint8_t, socks5::frameLengthSize> lengthBytes{};
    std::array<std::uint8_t, 512> discard{};
    udp::endpoint upSender;
    std::vector<std::uint8_t> down4Buffer;
    std::vector<std::uint8_t> down6Buffer;
    udp::endpoint down4Sender;
    udp::endpoint down6Sender;
    std::array<std::uint8_t, socks5::maxDatagramHeaderSize> downHeader{};
    socks5::FrameQueue frames;

    double tokens = 0;
    std::chrono::steady_clock::time_point tokensAt;
    std::chrono::steady_clock::time_point lastActivity;
};
