#pragma once

// UDP relaying (RFC 1928, section 7): the header in front of every relayed
// datagram, and the framing that carries such datagrams inside a stream (the
// TLS connection between tlsocks-connect and the server), with the request
// that asks for it. Pure functions and one small buffer, no I/O: the relays
// of both programs use them, and so does the fuzzer.

#include "socks5/ConnectRequestRecord.hpp"
#include "socks5/Socks5.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace socks5
{
/// RSV (2 bytes), FRAG, ATYP, an IPv4 address and DST.PORT: the shortest
/// header with an address (one with a name of 1 to 3 bytes is shorter).
inline constexpr std::size_t minDatagramHeaderSize = 10;
/// RSV, FRAG, ATYP, LEN, a 255-byte name and DST.PORT: the longest header.
inline constexpr std::size_t maxDatagramHeaderSize = 4 + 1 + 255 + 2;
/// A UDP datagram's largest payload over IPv4.
inline constexpr std::size_t maxUdpPayload = 65507;

/// The UDP ASSOCIATE request that asks for datagrams inside this stream
/// instead of a relay port: address type domain name, this name (which can
/// never be a real one: .invalid is reserved), and the framing's version as
/// the port. A server that does not know it refuses the request as any
/// UDP ASSOCIATE it does not serve.
inline constexpr std::string_view streamAssociateName = "udp-in-stream.tlsocks.invalid";
inline constexpr std::uint16_t streamAssociateVersion = 1;
/// The whole request: VER, CMD, RSV, ATYP, LEN, the name, the version.
std::vector<std::uint8_t> buildStreamAssociateRequest();
/// True when a UDP ASSOCIATE request's destination is the one above.
bool isStreamAssociate(AddressType type, const ConnectRequestRecord& destination);

/// A frame in the stream: two bytes of length (big endian, the size of what
/// follows), then one datagram with its header. A length of zero is a frame
/// with nothing in it, which is dropped.
inline constexpr std::size_t frameLengthSize = 2;
inline constexpr std::size_t maxFrameSize = 65535;

/// The decoded header of one datagram.
struct DatagramHeader
{
    /// FRAG: zero for a whole datagram; anything else is a fragment, which
    /// is dropped.
    std::uint8_t fragment = 0;
    AddressType addressType = AddressType::ipv4;
    /// The name as it came (1 to 255 bytes), or the address's text; and the port.
    ConnectRequestRecord destination;
    /// The address, for address types 1 and 4.
    std::optional<boost::asio::ip::address> address;
    /// Bytes of header: the payload starts here.
    std::size_t size = 0;
};

/// Decodes the header at the front of `datagram`: nothing when it is cut
/// short, RSV is not zero, the address type is unknown or a name is empty.
std::optional<DatagramHeader> decodeDatagramHeader(std::span<const std::uint8_t> datagram);

/// Writes the header naming `address` and `port` (an IPv4-mapped address as
/// its IPv4 address) with FRAG zero; returns its size (10 or 22).
std::size_t encodeDatagramHeader(const boost::asio::ip::address& address, std::uint16_t port,
                                 std::span<std::uint8_t, maxDatagramHeaderSize> out);

/// Frames waiting to be written to a stream, bounded: one batch is being
/// written while the next gathers. Frames that would overflow the bound are
/// refused whole, so a slow reader loses datagrams, never parts of them.
class FrameQueue
{
public:
    explicit FrameQueue(std::size_t limit) : limit(limit) {}

    /// Appends one frame of `header` then `payload`; false (nothing appended)
    /// when it would pass the bound, or the frame is longer than a frame can be.
    bool push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);
    /// The bytes to write next, moved from the gathering batch; empty when a
    /// write is in flight already or nothing waits.
    std::span<const std::uint8_t> take();
    /// The write of what take() gave has completed.
    void written();
    bool writing() const { return inFlight; }

private:
    const std::size_t limit;
    std::vector<std::uint8_t> gathering;
    std::vector<std::uint8_t> sending;
    bool inFlight = false;
};
} // namespace socks5
