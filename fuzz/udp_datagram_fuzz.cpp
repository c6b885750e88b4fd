// Arbitrary bytes read as the frames of datagrams inside the stream (two
// bytes of length, big endian, then the datagram): each datagram's header is
// decoded and checked against the header's layout written out here on its
// own, and each frame goes through a FrameQueue as a relay writes them, so
// a wrong decision is a crash, not only a memory error.
//
// Input: one byte choosing the queue's bound (8 bytes per step, 0 to 2040),
// one byte of schedule (two bits per frame, in turn: after the frame nothing,
// take(), written(), or written() then take()), then the frames; a frame cut
// short ends the input.

#include "Require.hpp"
#include "socks5/Datagram.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using socks5::AddressType;

/// The header's size by its own layout, or 0 when it is no header: RSV zero,
/// ATYP 1, 3 or 4, a name of one byte or more, nothing cut.
std::size_t expectedHeaderSize(std::span<const std::uint8_t> body)
{
    if (body.size() < 5 || body[0] != 0 || body[1] != 0)
        return 0;
    const std::size_t size = body[3] == 0x01   ? 10
                             : body[3] == 0x04 ? 22
                             : body[3] == 0x03 && body[4] != 0 ? 7u + body[4]
                                                               : 0;
    return size <= body.size() ? size : 0;
}

void checkHeader(std::span<const std::uint8_t> body)
{
    const auto header = socks5::decodeDatagramHeader(body);
    const std::size_t size = expectedHeaderSize(body);
    REQUIRE(header.has_value() == (size != 0));
    if (!header)
        return;
    REQUIRE(header->size == size);
    // An address header is never shorter than the IPv4 one; a name of one
    // byte makes the shortest header of all: RSV, FRAG, ATYP, LEN, the byte
    // and DST.PORT.
    const bool name = header->addressType == AddressType::domainName;
    REQUIRE(header->size >= (name ? 4u + 1 + 1 + 2 : socks5::minDatagramHeaderSize));
    REQUIRE(header->size <= socks5::maxDatagramHeaderSize && header->size <= body.size());
    REQUIRE(header->fragment == body[2]);
    REQUIRE(static_cast<std::uint8_t>(header->addressType) == body[3]);
    REQUIRE(header->destination.port == body[size - 2] * 256 + body[size - 1]);
    if (name)
    {
        // The name keeps its bytes, whatever they are.
        REQUIRE(!header->address);
        REQUIRE(header->destination.host == std::string(body.begin() + 5, body.begin() + 5 + body[4]));
        return;
    }
    REQUIRE(header->address.has_value());
    const auto& address = *header->address;
    REQUIRE(header->destination.host == address.to_string());
    if (header->addressType == AddressType::ipv4)
    {
        REQUIRE(address.is_v4());
        const auto bytes = address.to_v4().to_bytes();
        REQUIRE(std::equal(bytes.begin(), bytes.end(), body.begin() + 4));
    }
    else
    {
        REQUIRE(address.is_v6());
        const auto bytes = address.to_v6().to_bytes();
        REQUIRE(std::equal(bytes.begin(), bytes.end(), body.begin() + 4));
    }
    // Written again, the header comes back as it came with FRAG 0, except
    // that an IPv4-mapped IPv6 address is written as its IPv4 address.
    Bytes expected(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
    expected[2] = 0;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
    {
        expected[3] = 0x01;
        expected.erase(expected.begin() + 4, expected.begin() + 16);
    }
    std::array<std::uint8_t, socks5::maxDatagramHeaderSize> out{};
    const std::size_t written = socks5::encodeDatagramHeader(address, header->destination.port, out);
    REQUIRE(written == expected.size() && std::equal(expected.begin(), expected.end(), out.begin()));
}

/// A FrameQueue beside what it must hold: every frame it accepts, in order,
/// handed out once by take(), one batch at a time.
class QueueCheck
{
public:
    explicit QueueCheck(std::size_t limit) : queue(limit), limit(limit) {}

    void push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload)
    {
        const std::size_t length = header.size() + payload.size();
        const bool accepted = queue.push(header, payload);
        // Refused only when it does not fit, or is longer than a frame can be.
        REQUIRE(accepted == (length <= socks5::maxFrameSize && gathering.size() + 2 + length <= limit));
        if (accepted)
        {
            gathering.push_back(static_cast<std::uint8_t>(length >> 8));
            gathering.push_back(static_cast<std::uint8_t>(length & 0xFF));
            gathering.insert(gathering.end(), header.begin(), header.end());
            gathering.insert(gathering.end(), payload.begin(), payload.end());
        }
        checkInFlight();
    }

    void take()
    {
        const auto batch = queue.take();
        if (inFlight || gathering.empty())
        {
            REQUIRE(batch.empty());
            return;
        }
        REQUIRE(std::equal(batch.begin(), batch.end(), gathering.begin(), gathering.end()));
        sending = batch;
        sent.swap(gathering);
        gathering.clear();
        inFlight = true;
        REQUIRE(queue.writing());
    }

    void written()
    {
        checkInFlight();
        if (inFlight)
            queue.written();
        inFlight = false;
        REQUIRE(!queue.writing());
    }

private:
    /// The bytes being written stay where take() put them until written().
    void checkInFlight() const
    {
        REQUIRE(queue.writing() == inFlight);
        if (inFlight)
            REQUIRE(std::equal(sending.begin(), sending.end(), sent.begin(), sent.end()));
    }

    socks5::FrameQueue queue;
    const std::size_t limit;
    Bytes gathering;
    Bytes sent;
    std::span<const std::uint8_t> sending;
    bool inFlight = false;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    if (input.size() < 2)
        return 0;
    QueueCheck queue(std::size_t{input[0]} * 8);
    const std::uint8_t schedule = input[1];
    std::size_t at = 2;
    for (unsigned frame = 0; input.size() - at >= socks5::frameLengthSize; ++frame)
    {
        const std::size_t length = input[at] * 256u + input[at + 1];
        at += socks5::frameLengthSize;
        if (input.size() - at < length)
            break;
        const auto body = input.subspan(at, length);
        at += length;
        checkHeader(body);
        // Into the queue as a relay puts it: the header, then the payload.
        const auto header = socks5::decodeDatagramHeader(body);
        const std::size_t split = header ? header->size : 0;
        queue.push(body.first(split), body.subspan(split));
        switch ((schedule >> (2 * (frame % 4))) & 3)
        {
        case 1:
            queue.take();
            break;
        case 2:
            queue.written();
            break;
        case 3:
            queue.written();
            queue.take();
            break;
        default:
            break;
        }
    }
    // What is left is handed out whole.
    queue.written();
    queue.take();
    queue.written();
    queue.take();
    return 0;
}
