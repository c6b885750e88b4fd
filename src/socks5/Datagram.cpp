/*
 * Encodes and decodes the header in front of each SOCKS5 UDP datagram, and frames such datagrams
 * for travel inside a stream. A stream association is asked for with an ordinary request whose
 * domain name and port are fixed marks, built and recognised here. FrameQueue gathers frames in
 * one buffer while another is being written: push adds, take hands out a batch, and written must
 * follow before take gives the next.
 */
#include "socks5/Datagram.hpp"

#include <algorithm>

namespace socks5
{
namespace
{
std::uint16_t portAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] * 256 + bytes[at + 1]);
}
} // namespace

std::vector<std::uint8_t> buildStreamAssociateRequest()
{
    // Five head bytes, the name, and two bytes of port.
    std::vector<std::uint8_t> request(5 + streamAssociateName.size() + 2);
    request[0] = version;
    request[1] = static_cast<std::uint8_t>(Command::udpAssociate);
    request[2] = reserved;
    request[3] = static_cast<std::uint8_t>(AddressType::domainName);
    request[4] = static_cast<std::uint8_t>(streamAssociateName.size());
    std::copy(streamAssociateName.begin(), streamAssociateName.end(), request.begin() + 5);
    // The port field carries the version number, high byte first, as a port would be.
    request[request.size() - 2] = static_cast<std::uint8_t>(streamAssociateVersion >> 8);
    request[request.size() - 1] = static_cast<std::uint8_t>(streamAssociateVersion & 0xFF);
    return request;
}

bool isStreamAssociate(AddressType type, const ConnectRequestRecord& destination)
{
    // The match is exact, including letter case and version; the same name with another port is an
    // ordinary destination.
    return type == AddressType::domainName && destination.host == streamAssociateName &&
           destination.port == streamAssociateVersion;
}

// Each case works out the full header size and compares it with the datagram before reading
// further, so a short one gives nullopt. Fragments are decoded and left for the caller to judge. A
// datagram that ends right after its header is valid and has an empty payload.
std::optional<DatagramHeader> decodeDatagramHeader(std::span<const std::uint8_t> datagram)
{
    // RSV, RSV, FRAG, ATYP and the first address byte.
    if (datagram.size() < 5 || datagram[0] != 0 || datagram[1] != 0)
        return std::nullopt;
    // The address stays unset for a domain name, which is how a caller tells that a lookup is
    // needed.
    DatagramHeader header;
    header.fragment = datagram[2];
    switch (static_cast<AddressType>(datagram[3]))
    {
    case AddressType::ipv4: {
        header.size = 4 + 4 + 2;
        if (datagram.size() < header.size)
            return std::nullopt;
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(datagram.begin() + 4, bytes.size(), bytes.begin());
        header.address = boost::asio::ip::address_v4(bytes);
        break;
    }
    case AddressType::ipv6: {
        header.size = 4 + 16 + 2;
        if (datagram.size() < header.size)
            return std::nullopt;
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(datagram.begin() + 4, bytes.size(), bytes.begin());
        header.address = boost::asio::ip::address_v6(bytes);
        break;
    }
    case AddressType::domainName: {
        const std::size_t length = datagram[4];
        // For example.com this is 4 + 1 + 11 + 2 = 18, against a fixed 10 for IPv4 and 22 for
        // IPv6.
        header.size = 4 + 1 + length + 2;
        if (length == 0 || datagram.size() < header.size)
            return std::nullopt;
        header.destination.host.assign(reinterpret_cast<const char*>(datagram.data()) + 5, length);
        break;
    }
    default:
        return std::nullopt;
    }
    header.addressType = static_cast<AddressType>(datagram[3]);
    // The port closes the header in all three forms, so its place follows from the size.
    header.destination.port = portAt(datagram, header.size - 2);
    if (header.address)
        header.destination.host = header.address->to_string();
    return header;
}

std::size_t encodeDatagramHeader(const boost::asio::ip::address& addressIn, std::uint16_t port,
                                 std::span<std::uint8_t, maxDatagramHeaderSize> out)
{
    auto address = addressIn;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    out[0] = reserved;
    out[1] = reserved;
    out[2] = 0; // a whole datagram
    std::size_t size = 4;
    if (address.is_v4())
    {
        out[3] = static_cast<std::uint8_t>(AddressType::ipv4);
        const auto bytes = address.to_v4().to_bytes();
        // The copy returns the end of what it wrote, so size becomes 4 + 4 = 8 and the port goes
        // to bytes 8 and 9.
        size = std::copy(bytes.begin(), bytes.end(), out.begin() + 4) - out.begin();
    }
    else
    {
        out[3] = static_cast<std::uint8_t>(AddressType::ipv6);
        const auto bytes = address.to_v6().to_bytes();
        size = std::copy(bytes.begin(), bytes.end(), out.begin() + 4) - out.begin();
    }
    out[size] = static_cast<std::uint8_t>(port >> 8);
    out[size + 1] = static_cast<std::uint8_t>(port & 0xFF);
    // The caller sends only this many bytes of the buffer: 10 for IPv4, 22 for IPv6.
    return size + 2;
}

bool FrameQueue::push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload)
{
    const std::size_t length = header.size() + payload.size();
    // Checked before anything is added, so a refused frame leaves no part behind that would put
    // the stream out of step. The limit covers the gathering buffer alone; a batch being written
    // does not count.
    if (length > maxFrameSize || gathering.size() + frameLengthSize + length > limit)
        return false;
    gathering.push_back(static_cast<std::uint8_t>(length >> 8));
    gathering.push_back(static_cast<std::uint8_t>(length & 0xFF));
    gathering.insert(gathering.end(), header.begin(), header.end());
    gathering.insert(gathering.end(), payload.begin(), payload.end());
    return true;
}

// The span points into sending, which is left alone until the next batch is taken. The caller can
// write from it without a copy, while push goes on filling the other buffer.
std::span<const std::uint8_t> FrameQueue::take()
{
    if (inFlight || gathering.empty())
        return {};
    // Cleared before the swap, so gathering starts empty and can reuse the memory of the last
    // batch.
    sending.clear();
    sending.swap(gathering);
    inFlight = true;
    return sending;
}

void FrameQueue::written()
{
    // The sent bytes stay in place until the next take clears them.
    inFlight = false;
}
} // namespace socks5
