/*
 * Decodes and builds PROXY protocol headers, version 1 (a text line) and version 2 (binary). The
 * decoder can be fed pieces of any size: feed() picks the version by the first byte, then passes
 * bytes to that version's own step, which stores them in kept, counts them in seen and decodes the
 * addresses at the last one. Once state is no longer incomplete, feed() takes nothing more, so
 * whatever follows the header is left to the caller. The encoder shares only the constants with
 * the decoder and writes TCP headers.
 */
#include "net/ProxyHeader.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace
{
constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> v2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Version and command share byte 12 of a version 2 header, version in the high nibble: version 2
// with PROXY is 0x21.
constexpr std::uint8_t v2Version = 2;
constexpr std::uint8_t commandLocal = 0;
constexpr std::uint8_t commandProxy = 1;
/// Family (high nibble) and transport (low nibble) of TCP over IPv4 and IPv6.
constexpr std::uint8_t tcpOverIpv4 = 0x11;
constexpr std::uint8_t tcpOverIpv6 = 0x21;
/// Bytes of the address block for each family (high nibble): UNSPEC, INET,
/// INET6, UNIX.
constexpr std::array<std::size_t, 4> addressBlockSize = {0, 12, 36, 216};
/// The address block bytes kept: enough for an IPv6 pair and its ports.
constexpr std::size_t v2Kept = ProxyHeaderDecoder::v2FixedSize + 36;

/// A decimal 0 to `limit` without heading zeroes (the format forbids them,
/// lest they be read as octal), or nothing.
std::optional<unsigned> decimal(std::string_view text, unsigned limit)
{
    // Five digits at most keep the value within 99999, so the sum below cannot overflow before it
    // is compared with the limit. "0" passes; "", "00" and "080" do not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

/// Exactly four decimals 0-255 joined by single dots.
std::optional<asio::ip::address> ipv4Text(std::string_view text)
{
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const auto dot = text.find('.');
        const bool last = i + 1 == bytes.size();
        // The first three parts need a dot after them and the fourth must have none: "1.2.3" stops
        // at its third part, "1.2.3.4.5" at its fourth.
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        const auto part = decimal(text.substr(0, dot), 255);
        if (!part)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(*part);
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return asio::ip::address_v4(bytes);
}

/// An IPv6 address in hexadecimal groups (at most one "::"); a zone, which
/// names an interface of the balancer's host, is no client address.
std::optional<asio::ip::address> ipv6Text(std::string_view text)
{
    // The character check turns away '%', after which make_address_v6 would accept a zone. Dots
    // stay allowed for forms such as ::ffff:192.0.2.1.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return std::nullopt;
    error_code ec;
    const auto address = asio::ip::make_address_v6(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return asio::ip::address(address);
}

// The high byte comes first: 0x01 0xBB gives 256 + 187 = 443. Both bytes must be readable.
std::uint16_t bigEndian16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
} // namespace

// takeProxyHeader() peeks at the socket and then reads off exactly the count returned here, so the
// count must never reach past the header's end. A header may be split anywhere between calls;
// empty input, or a call after the decoding has ended, takes 0.
std::size_t ProxyHeaderDecoder::feed(std::span<const std::uint8_t> bytes)
{
    // What it reports taken is what taken() counts, also when a byte shows
    // the header invalid.
    const std::size_t before = seen;
    std::size_t used = 0;
    while (used < bytes.size() && state == Status::incomplete)
    {
        // The byte is only looked at to choose the version; it is kept and counted by takeV1() or
        // takeV2() below like those after it.
        if (version == 0)
        {
            // The first byte tells the versions apart: "PROXY" or CR.
            if (bytes[used] == static_cast<std::uint8_t>(v1Prefix.front()))
                version = 1;
            else if (bytes[used] == v2Signature.front())
                version = 2;
            else
                return fail("not a PROXY protocol header"), seen - before;
        }
        // The total is known by now and still greater than seen, else state would be complete, so
        // the subtraction cannot wrap. A UNIX header of 16 + 216 = 232 bytes has 52 kept and 180
        // skipped.
        if (version == 2 && seen >= v2Kept)
        {
            // Past the addresses: TLVs (or the rest of a UNIX pair), skipped
            // by their count alone.
            const std::size_t skip = std::min(v2Total - seen, bytes.size() - used);
            seen += skip;
            used += skip;
            if (seen == v2Total)
                decodeV2Addresses();
            continue;
        }
        if (version == 1)
            takeV1(bytes[used]);
        else
            takeV2(bytes[used]);
        ++used;
    }
    return seen - before;
}

void ProxyHeaderDecoder::fail(const char* why)
{
    state = Status::invalid;
    reason = why;
}

// Keeps and counts the byte before judging it, so one that proves the line invalid counts as taken
// too.
void ProxyHeaderDecoder::takeV1(std::uint8_t byte)
{
    kept[keptSize++] = byte;
    ++seen;
    if (seen <= v1Prefix.size())
    {
        if (byte != static_cast<std::uint8_t>(v1Prefix[seen - 1]))
            fail("bad signature");
        return;
    }
    // The whole prefix is kept by now, so there is a byte before this one; at first it is the
    // prefix's blank.
    const std::uint8_t previous = kept[keptSize - 2];
    if (byte == '\n')
    {
        if (previous != '\r')
            return fail("LF without CR");
        return decodeV1Line();
    }
    if (previous == '\r')
        return fail("CR without LF");
    // An LF has returned above, so a line whose LF is the very last byte allowed still passes. The
    // limit also bounds what is written to kept.
    if (seen == maxV1Size)
        fail("no CRLF within 107 bytes");
}

// Runs once CR and LF are both in kept, so the length below cannot go under zero: "PROXY" with its
// blank and CRLF is 8 - 6 - 2 = 0, an empty line refused as an unknown protocol.
void ProxyHeaderDecoder::decodeV1Line()
{
    // "PROXY TCP4 SOURCE DESTINATION SPORT DPORT", every field after exactly
    // one blank; "PROXY UNKNOWN" followed by anything at all.
    std::string_view line(reinterpret_cast<const char*>(kept.data()) + v1Prefix.size(),
                          keptSize - v1Prefix.size() - 2);
    std::array<std::string_view, 6> fields;
    std::size_t count = 0;
    // Counts on past the six fields stored, so surplus fields are noticed without writing beyond
    // the array. Two blanks in a row make an empty field, which counts as well.
    for (bool more = true; more; ++count)
    {
        const auto blank = line.find(' ');
        more = blank != std::string_view::npos;
        if (count < fields.size())
            fields[count] = line.substr(0, blank);
        if (more)
            line.remove_prefix(blank + 1);
    }
    // Checked before the field count, since this form may carry any number of fields. It sets no
    // addresses.
    if (fields[0] == "UNKNOWN")
    {
        decoded.version = 1;
        state = Status::complete;
        return;
    }
    const bool v4 = fields[0] == "TCP4";
    if (!v4 && fields[0] != "TCP6")
        return fail("unknown protocol");
    if (count != 5)
        return fail("malformed line");
    const auto source = v4 ? ipv4Text(fields[1]) : ipv6Text(fields[1]);
    const auto destination = v4 ? ipv4Text(fields[2]) : ipv6Text(fields[2]);
    if (!source || !destination)
        return fail("bad address");
    const auto sourcePort = decimal(fields[3], 65535);
    const auto destinationPort = decimal(fields[4], 65535);
    if (!sourcePort || !destinationPort)
        return fail("bad port");
    decoded.version = 1;
    decoded.source = tcp::endpoint(*source, static_cast<std::uint16_t>(*sourcePort));
    decoded.destination = tcp::endpoint(*destination, static_cast<std::uint16_t>(*destinationPort));
    state = Status::complete;
}

void ProxyHeaderDecoder::takeV2(std::uint8_t byte)
{
    // Checked before seen is raised, while seen is still this byte's index; a wrong signature byte
    // is neither kept nor counted.
    if (seen < v2Signature.size() && byte != v2Signature[seen])
        return fail("bad signature");
    kept[keptSize++] = byte;
    ++seen;
    if (seen == v2FixedSize)
        return checkV2Fixed();
    if (seen == v2Total)
        decodeV2Addresses();
}

// Judges the fixed part as soon as it is there, before any of the address block is taken. A TCP
// over IPv4 header with length 12 gets a total of 16 + 12 = 28.
void ProxyHeaderDecoder::checkV2Fixed()
{
    const std::uint8_t versionCommand = kept[12];
    const std::uint8_t familyTransport = kept[13];
    if (versionCommand >> 4 != v2Version)
        return fail("bad version");
    const std::uint8_t command = versionCommand & 0x0F;
    if (command != commandLocal && command != commandProxy)
        return fail("bad command");
    const std::size_t family = familyTransport >> 4;
    if (family >= addressBlockSize.size())
        return fail("bad address family");
    if ((familyTransport & 0x0F) > 2)
        return fail("bad transport protocol");
    v2Total = v2FixedSize + bigEndian16(&kept[14]);
    if (v2Total > maxV2Size)
        return fail("longer than 2048 bytes");
    // decodeV2Addresses() reads the block without checking its length, so it relies on this. LOCAL
    // is exempt because its block is not read.
    if (command == commandProxy && v2Total - v2FixedSize < addressBlockSize[family])
        return fail("address block too short");
    // With a length of 0 no further byte would come to finish the header in takeV2(), so it is
    // finished here.
    if (v2Total == v2FixedSize)
        decodeV2Addresses();
}

// Called when seen has reached the total. Headers other than TCP over IPv4 or IPv6, such as UNIX
// or datagram ones, also end complete, but with no addresses set.
void ProxyHeaderDecoder::decodeV2Addresses()
{
    decoded.version = 2;
    state = Status::complete;
    // LOCAL: the balancer's own connection, whatever the block holds.
    if ((kept[12] & 0x0F) != commandProxy)
        return;
    const std::uint8_t* block = kept.data() + v2FixedSize;
    if (kept[13] == tcpOverIpv4)
    {
        asio::ip::address_v4::bytes_type source, destination;
        std::copy_n(block, 4, source.begin());
        std::copy_n(block + 4, 4, destination.begin());
        decoded.source = tcp::endpoint(asio::ip::address_v4(source), bigEndian16(block + 8));
        decoded.destination = tcp::endpoint(asio::ip::address_v4(destination), bigEndian16(block + 10));
    }
    else if (kept[13] == tcpOverIpv6)
    {
        // The IPv6 block is 16 + 16 address bytes and then the two ports, at 32 and 34: 36 bytes,
        // just what v2Kept leaves room for.
        asio::ip::address_v6::bytes_type source, destination;
        std::copy_n(block, 16, source.begin());
        std::copy_n(block + 16, 16, destination.begin());
        decoded.source = tcp::endpoint(asio::ip::address_v6(source), bigEndian16(block + 32));
        decoded.destination = tcp::endpoint(asio::ip::address_v6(destination), bigEndian16(block + 34));
    }
}

// Version 1 gives the text line, any other number the binary form. The endpoints are copies, so
// the changes below do not reach the caller.
std::vector<std::uint8_t> encodeProxyHeader(int version, tcp::endpoint source, tcp::endpoint destination)
{
    if (source.address().is_v4() != destination.address().is_v4())
    {
        const auto mapped = [](tcp::endpoint& endpoint) {
            if (endpoint.address().is_v4())
                endpoint.address(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()));
        };
        mapped(source);
        mapped(destination);
    }
    const bool v4 = source.address().is_v4();
    // A zone is the sender's own business: the formats have no room for it.
    for (tcp::endpoint* endpoint : {&source, &destination})
        if (!v4)
        {
            // Left in place, the zone would show up in to_string() as a '%' suffix, which
            // ipv6Text() refuses.
            auto address = endpoint->address().to_v6();
            address.scope_id(0);
            endpoint->address(address);
        }
    std::vector<std::uint8_t> header;
    if (version == 1)
    {
        const std::string line = std::string(v1Prefix) + (v4 ? "TCP4 " : "TCP6 ") + source.address().to_string() +
                                 " " + destination.address().to_string() + " " + std::to_string(source.port()) +
                                 " " + std::to_string(destination.port()) + "\r\n";
        return {line.begin(), line.end()};
    }
    header.assign(v2Signature.begin(), v2Signature.end());
    header.push_back(static_cast<std::uint8_t>(v2Version << 4 | commandProxy));
    header.push_back(v4 ? tcpOverIpv4 : tcpOverIpv6);
    // Index 1 is INET and 2 is INET6, so the length written is 12 or 36 and the whole header 28 or
    // 52 bytes.
    const std::size_t block = addressBlockSize[v4 ? 1 : 2];
    header.push_back(static_cast<std::uint8_t>(block >> 8));
    header.push_back(static_cast<std::uint8_t>(block & 0xFF));
    const auto appendAddress = [&header, v4](const asio::ip::address& address) {
        if (v4)
        {
            const auto bytes = address.to_v4().to_bytes();
            header.insert(header.end(), bytes.begin(), bytes.end());
        }
        else
        {
            const auto bytes = address.to_v6().to_bytes();
            header.insert(header.end(), bytes.begin(), bytes.end());
        }
    };
    appendAddress(source.address());
    appendAddress(destination.address());
    // Both ports follow both addresses, high byte first, in the order decodeV2Addresses() reads
    // them.
    for (const unsigned short port : {source.port(), destination.port()})
    {
        header.push_back(static_cast<std::uint8_t>(port >> 8));
        header.push_back(static_cast<std::uint8_t>(port & 0xFF));
    }
    return header;
}
