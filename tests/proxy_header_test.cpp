// The PROXY protocol header decoder: what it takes from a balancer, what it
// refuses, and that it never takes a byte of what follows the header,
// however the header is split.
#include "net/ProxyHeader.hpp"
#include "support/ProxyHeaders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using Status = ProxyHeaderDecoder::Status;

// A literal passed here ends at its first zero byte, so this serves for text input only. No line
// end is added: callers write the CR and LF themselves, which lets the invalid cases leave out
// either one.
Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// The left operand is taken by value, so it can grow in place and be returned, and neither
// original changes. This also keeps x + x correct, since b is then a different vector from the one
// being inserted into.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using proxyheader::signature;
using proxyheader::tlv;
using proxyheader::v1;
using proxyheader::v2;

/// The IPv4 block of 192.0.2.1:56324 -> 198.51.100.2:443.
const Bytes ipv4Block = proxyheader::ipv4Block({192, 0, 2, 1}, {198, 51, 100, 2}, 56324, 443);
/// The IPv6 block of [2001:db8::1]:40000 -> [2001:db8::2]:8043.
const Bytes ipv6Block = proxyheader::ipv6Block({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                               {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                               40000, 8043);

/// TLVs as HAProxy and cloud balancers add them: NOOP padding, an authority
/// (SNI), a unique id and a vendor type.
Bytes tlvs()
{
    // The value sizes differ on purpose: 3, 17, 128 and 256 bytes. The last does not fit in one
    // length byte, so its TLV needs the high byte of the two-byte length field.
    return tlv(proxyheader::noop, Bytes(3, 0)) + tlv(proxyheader::authority, "proxy.example.org") +
           tlv(proxyheader::uniqueId, Bytes(128, 0xAB)) + tlv(0xEA, Bytes(256, 0x11));
}

/// What the stream holds after the header: the start of a TLS ClientHello.
const Bytes afterHeader = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};

// One header that must be accepted and what must be read from it. The header holds no byte beyond
// its own end, because its size is the exact count the decoder is expected to take.
struct Valid
{
    const char* name;
    Bytes header;
    int version;
    const char* source; ///< "ADDRESS PORT", or nullptr: the connection's own address stands
    const char* destination;
};

// Turns an optional endpoint into text, so that an absent one and a present one go through the
// same comparison. The address is printed in its normal form: 2001:DB8::2 in a header is expected
// back as 2001:db8::2.
std::string endpointText(const std::optional<tcp::endpoint>& endpoint)
{
    if (!endpoint)
        return "none";
    return endpoint->address().to_string() + " " + std::to_string(endpoint->port());
}

std::vector<Valid> validHeaders()
{
    const std::string longest6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // This reaches the version 1 limit exactly: 14 bytes for "PROXY UNKNOWN ", 39 + 1 + 39 for the
    // addresses, 12 for the ports with their blanks and 2 for CRLF make 107.
    const Bytes unknownLongest =
        v1("UNKNOWN", longest6 + " " + longest6 + " 65535 65535");
    // Builds the largest block still accepted. With a limit of 2048 bytes and a fixed part of 16,
    // the block is 2032 bytes: the addresses, the TLVs, one TLV with an empty value, then raw
    // zeros.
    Bytes maximal = ipv4Block + tlvs();
    maximal = maximal + tlv(proxyheader::noop, Bytes{});
    // The size comes from the decoder's own constants, so the case stays on the limit if they
    // change. A limit smaller than what is already in the block would make this cut the TLVs short
    // instead of padding.
    maximal.resize(ProxyHeaderDecoder::maxV2Size - ProxyHeaderDecoder::v2FixedSize, 0x00);
    // In the version 2 rows the first argument holds the version in its high four bits and the
    // command in its low four, so 0x21 is version 2 PROXY and 0x20 is LOCAL. The second holds the
    // family and the transport the same way: 0x11 is TCP over IPv4, 0x12 UDP over IPv4. The UDP
    // row carries a well-formed address block and still expects no endpoints. The UNIX block is
    // 216 bytes, two paths of 108.
    return {
        {"v1 TCP4", v1("TCP4", "192.0.2.1 198.51.100.2 56324 443"), 1, "192.0.2.1 56324",
         "198.51.100.2 443"},
        {"v1 TCP4 widest", v1("TCP4", "255.255.255.255 255.255.255.255 65535 65535"), 1,
         "255.255.255.255 65535", "255.255.255.255 65535"},
        {"v1 TCP4 zeros", v1("TCP4", "0.0.0.0 10.0.0.1 0 1"), 1, "0.0.0.0 0", "10.0.0.1 1"},
        {"v1 TCP6", v1("TCP6", "2001:db8::1 2001:DB8::2 40000 8043"), 1, "2001:db8::1 40000",
         "2001:db8::2 8043"},
        {"v1 TCP6 widest", v1("TCP6", longest6, longest6, 65535, 65535), 1,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
        {"v1 UNKNOWN short", v1("UNKNOWN", ""), 1, nullptr, nullptr},
        {"v1 UNKNOWN 107 bytes", unknownLongest, 1, nullptr, nullptr},
        {"v1 UNKNOWN anything", v1("UNKNOWN", "what\tever 1 2 3"), 1, nullptr, nullptr},
        {"v2 PROXY IPv4", v2(0x21, 0x11, ipv4Block), 2, "192.0.2.1 56324", "198.51.100.2 443"},
        {"v2 PROXY IPv4 TLVs", v2(0x21, 0x11, ipv4Block + tlvs()), 2, "192.0.2.1 56324", "198.51.100.2 443"},
        {"v2 PROXY IPv6", v2(0x21, 0x21, ipv6Block), 2, "2001:db8::1 40000", "2001:db8::2 8043"},
        {"v2 PROXY IPv6 TLVs", v2(0x21, 0x21, ipv6Block + tlvs()), 2, "2001:db8::1 40000",
         "2001:db8::2 8043"},
        {"v2 PROXY longest taken", v2(0x21, 0x11, maximal), 2, "192.0.2.1 56324", "198.51.100.2 443"},
        {"v2 LOCAL", v2(0x20, 0x00, {}), 2, nullptr, nullptr},
        // A LOCAL header's block is skipped by its length, whatever it holds.
        {"v2 LOCAL with addresses", v2(0x20, 0x11, ipv4Block + tlvs()), 2, nullptr, nullptr},
        // Families the proxy does not use are taken as UNSPEC: the
        // connection's own address stands.
        {"v2 PROXY UNSPEC", v2(0x21, 0x00, {}), 2, nullptr, nullptr},
        {"v2 PROXY UDP over IPv4", v2(0x21, 0x12, ipv4Block), 2, nullptr, nullptr},
        {"v2 PROXY UNIX stream", v2(0x21, 0x31, Bytes(216, 'u')), 2, nullptr, nullptr},
    };
}

// Input that must be refused. The bytes need not form a whole header, and the reason must match
// the decoder's error text exactly.
struct Invalid
{
    const char* name;
    Bytes bytes;
    const char* reason;
};

std::vector<Invalid> invalidHeaders()
{
    Bytes badSignature = v2(0x21, 0x11, ipv4Block);
    // Only the eighth byte is altered. The bytes before it still match, so the expected reason is
    // "bad signature" and not the one given when the very first byte already rules out both
    // versions.
    badSignature[7] = 0x50;
    // Near misses show which check must speak. A blank after two ports makes one field too many, a
    // malformed line, while "1 " leaves the second port present but empty, a bad port. In "CR at
    // byte 107", 14 + 92 bytes precede the CR, so its LF would be byte 108 and the line is too
    // long. A version 2 block of maxV2Size - 15 is 2033 bytes, which with the 16 fixed ones makes
    // 2049. The length 65535 row has no block at all: the length field alone must refuse it.
    return {
        {"TLS ClientHello", afterHeader, "not a PROXY protocol header"},
        {"HTTP request", text("GET / HTTP/1.0\r\n\r\n"), "not a PROXY protocol header"},
        {"v1 misspelt", text("PROXI TCP4 192.0.2.1 198.51.100.2 1 2\r\n"), "bad signature"},
        {"v1 no blank after PROXY", text("PROXYTCP4 1.2.3.4\r\n"), "bad signature"},
        {"v2 bad signature", badSignature, "bad signature"},
        {"v2 version 1", v2(0x11, 0x11, ipv4Block), "bad version"},
        {"v2 version 3", v2(0x31, 0x11, ipv4Block), "bad version"},
        {"v2 command 2", v2(0x22, 0x11, ipv4Block), "bad command"},
        {"v2 command 15", v2(0x2F, 0x11, ipv4Block), "bad command"},
        {"v2 family 4", v2(0x21, 0x41, ipv4Block), "bad address family"},
        {"v2 transport 3", v2(0x21, 0x13, ipv4Block), "bad transport protocol"},
        {"v2 one byte too long", v2(0x21, 0x11, Bytes(ProxyHeaderDecoder::maxV2Size - 15, 0)),
         "longer than 2048 bytes"},
        {"v2 length 65535", v2(0x21, 0x11, {}, {}, 0xFFFF), "longer than 2048 bytes"},
        {"v2 IPv4 block short", v2(0x21, 0x11, Bytes(ipv4Block.begin(), ipv4Block.begin() + 8)),
         "address block too short"},
        {"v2 IPv6 block of IPv4 size", v2(0x21, 0x21, ipv4Block), "address block too short"},
        {"v1 no CRLF within 107 bytes", text("PROXY UNKNOWN ") + Bytes(200, 'x'), "no CRLF within 107 bytes"},
        {"v1 CR at byte 107", text("PROXY UNKNOWN ") + Bytes(92, 'x') + text("\r\n"),
         "no CRLF within 107 bytes"},
        {"v1 LF alone", text("PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n"), "LF without CR"},
        {"v1 CR alone", text("PROXY TCP4 192.0.2.1 198.51.100.2 1 2\rX\n"), "CR without LF"},
        {"v1 TCP5", text("PROXY TCP5 192.0.2.1 198.51.100.2 1 2\r\n"), "unknown protocol"},
        {"v1 nothing after PROXY", text("PROXY \r\n"), "unknown protocol"},
        {"v1 field missing", text("PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n"), "malformed line"},
        {"v1 field too many", text("PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n"), "malformed line"},
        {"v1 two blanks", text("PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n"), "malformed line"},
        {"v1 trailing blank", text("PROXY TCP4 192.0.2.1 198.51.100.2 1 2 \r\n"), "malformed line"},
        {"v1 octet 256", text("PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 octet heading zero", text("PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 three octets", text("PROXY TCP4 192.0.2 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 five octets", text("PROXY TCP4 192.0.2.1.5 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 empty octet", text("PROXY TCP4 192..2.1 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 TCP4 with IPv6", text("PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n"), "bad address"},
        {"v1 TCP6 with IPv4", text("PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n"), "bad address"},
        {"v1 TCP6 with zone", text("PROXY TCP6 fe80::1%eth0 2001:db8::2 1 2\r\n"), "bad address"},
        {"v1 TCP6 two double colons", text("PROXY TCP6 2001::db8::1 2001:db8::2 1 2\r\n"), "bad address"},
        {"v1 port 65536", text("PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n"), "bad port"},
        {"v1 port 99999", text("PROXY TCP4 192.0.2.1 198.51.100.2 443 99999\r\n"), "bad port"},
        {"v1 port heading zero", text("PROXY TCP4 192.0.2.1 198.51.100.2 0443 443\r\n"), "bad port"},
        {"v1 port negative", text("PROXY TCP4 192.0.2.1 198.51.100.2 -1 443\r\n"), "bad port"},
        {"v1 port sign", text("PROXY TCP4 192.0.2.1 198.51.100.2 +1 443\r\n"), "bad port"},
        {"v1 port empty", text("PROXY TCP4 192.0.2.1 198.51.100.2 1 \r\n"), "bad port"},
    };
}

/// Feeds the bytes in the pieces `cuts` marks (each cut is where a piece
/// ends) and then the rest; the bytes the decoder took in all.
std::size_t feedInPieces(ProxyHeaderDecoder& decoder, const Bytes& bytes, const std::vector<std::size_t>& cuts)
{
    // Cuts are offsets from the beginning of the bytes, in ascending order and not past the end;
    // otherwise the unsigned cut - start would wrap. For 6 bytes, cuts {1, 3} give pieces of 1, 2
    // and 3 bytes, and no cuts give one piece.
    std::size_t start = 0;
    std::size_t taken = 0;
    for (std::size_t cut : cuts)
    {
        taken += decoder.feed(std::span(bytes).subspan(start, cut - start));
        // The next piece starts at the cut even if the decoder took less than it was given, so
        // bytes it left are not offered again. A finished decoder is still fed the later pieces
        // and must take nothing from them, or the sum exceeds the header size.
        start = cut;
    }
    return taken + decoder.feed(std::span(bytes).subspan(start));
}
} // namespace

TEST(ProxyHeader, ValidHeadersAreTakenToTheirEndAndNoFurther)
{
    for (const auto& valid : validHeaders())
    {
        SCOPED_TRACE(valid.name);
        const Bytes stream = valid.header + afterHeader;
        // Whole, split at every byte boundary, and one byte at a time.
        std::vector<std::vector<std::size_t>> splits = {{}};
        // Cuts run on into the bytes after the header, so some first pieces hold the whole header
        // plus part of what follows. A stream of n bytes is decoded n + 1 times: the 16-byte LOCAL
        // header with 6 bytes after it gives 23 runs.
        for (std::size_t cut = 1; cut < stream.size(); ++cut)
            splits.push_back({cut});
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut < stream.size(); ++cut)
            everyByte.push_back(cut);
        splits.push_back(everyByte);
        for (const auto& cuts : splits)
        {
            // A new decoder for each split, since its state carries over from one feed to the
            // next.
            ProxyHeaderDecoder decoder;
            const std::size_t taken = feedInPieces(decoder, stream, cuts);
            // The header fields are read only once this holds, so a failure ends the test here.
            // The number printed is the first cut: 0 means fed whole, while 1 stands for both the
            // split after one byte and the byte-by-byte run.
            ASSERT_EQ(decoder.status(), Status::complete)
                << (cuts.empty() ? 0 : cuts.front()) << ": " << decoder.error();
            ASSERT_EQ(taken, valid.header.size()) << (cuts.empty() ? 0 : cuts.front());
            // The decoder's own count must agree with the sum of what its feed calls returned.
            EXPECT_EQ(decoder.taken(), valid.header.size());
            EXPECT_EQ(decoder.header().version, valid.version);
            EXPECT_EQ(endpointText(decoder.header().source), valid.source ? valid.source : "none");
            EXPECT_EQ(endpointText(decoder.header().destination), valid.destination ? valid.destination : "none");
        }
    }
}

// Each proper prefix must be taken in full and leave the decoder waiting. With the test above,
// this fixes completion at exactly the last byte of the header, neither sooner nor later.
TEST(ProxyHeader, EveryTruncatedHeaderIsIncomplete)
{
    for (const auto& valid : validHeaders())
    {
        SCOPED_TRACE(valid.name);
        // Size 0 is included: an empty feed must take nothing and decide nothing.
        for (std::size_t size = 0; size < valid.header.size(); ++size)
        {
            ProxyHeaderDecoder decoder;
            EXPECT_EQ(decoder.feed(std::span(valid.header).first(size)), size);
            ASSERT_EQ(decoder.status(), Status::incomplete) << size << " bytes: " << decoder.error();
        }
    }
}

TEST(ProxyHeader, InvalidHeadersAreRefusedWithTheirReasonHoweverSplit)
{
    for (const auto& invalid : invalidHeaders())
    {
        SCOPED_TRACE(invalid.name);
        // A cut of 0 stands for feeding everything at once. For the other cuts the refusal may
        // fall in the first piece, and the second feed must then leave both the status and the
        // reason as they were.
        for (std::size_t cut = 0; cut < invalid.bytes.size(); ++cut)
        {
            ProxyHeaderDecoder decoder;
            // The braces make a vector holding the single value cut; parentheses would make cut
            // elements of zero.
            feedInPieces(decoder, invalid.bytes, cut == 0 ? std::vector<std::size_t>{} : std::vector{cut});
            ASSERT_EQ(decoder.status(), Status::invalid) << "cut at " << cut;
            // Compares the characters, as both sides are C strings and an equality check would
            // compare pointers.
            ASSERT_STREQ(decoder.error(), invalid.reason) << "cut at " << cut;
            // Once refused, nothing more is taken.
            EXPECT_EQ(decoder.feed(invalid.bytes), 0u);
        }
    }
}

TEST(ProxyHeader, RefusesAtTheFirstByteThatShowsIt)
{
    // A sender of garbage is refused as soon as its bytes are garbage, not
    // after 107 bytes or at a line end: a TLS client that skipped the
    // balancer at its first byte, a wrong signature at the byte that
    // differs, a version 2 length past the limit at the length field.
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::size_t refusedAt; ///< 1-based: the byte whose arrival refuses it
    };
    Bytes wrongSignature = signature();
    // The fourth byte is changed, so three bytes must be accepted and the fourth refused.
    wrongSignature[3] = 0x00;
    // The length 0x07F1 is 2033, and 16 + 2033 is one more than 2048. Its second byte is byte 16
    // of the header, so refusal is due there, before any of the block. The last row lacks the
    // blank after UNKNOWN, yet is expected to be refused only at the 107-byte limit.
    const Case cases[] = {
        {"TLS ClientHello", afterHeader, 1},
        {"PROXX", text("PROXX TCP4 192.0.2.1 198.51.100.2 1 2\r\n"), 5},
        {"v2 signature", wrongSignature + Bytes(100, 0), 4},
        {"v2 length 2033", v2(0x21, 0x11, Bytes(3000, 0), {}, 0x07F1), 16},
        {"v1 no CRLF", text("PROXY UNKNOWN") + Bytes(3000, 'x'), 107},
    };
    for (const auto& c : cases)
    {
        ProxyHeaderDecoder decoder;
        std::size_t fed = 0;
        // Offers one byte at a time and stops once the status changes. As fed is the offset before
        // the increment and the count after it, it ends as the 1-based position of the deciding
        // byte. Input that is not refused runs to its end and fails the status check.
        while (fed < c.bytes.size() && decoder.status() == Status::incomplete)
            decoder.feed(std::span(c.bytes).subspan(fed++, 1));
        EXPECT_EQ(decoder.status(), Status::invalid) << c.name;
        EXPECT_EQ(fed, c.refusedAt) << c.name;
    }
}

namespace
{
// Checks the encoder against bytes built by the test helpers, then passes its output through the
// decoder. When the two endpoints differ in family, the header is expected to be IPv6, with the
// IPv4 address in mapped form.
TEST(ProxyHeader, TheHeaderSentToABackendIsTheOneABalancerSends)
{
    const auto at = [](const char* address, unsigned short port) {
        return tcp::endpoint(asio::ip::make_address(address), port);
    };
    const std::array<std::uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
    const std::array<std::uint8_t, 16> v6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // The fe80 row gives its endpoints a zone, and the expected line has none: the decoder refuses
    // an address with a zone, as the invalid cases require.
    const struct
    {
        int version;
        tcp::endpoint source;
        tcp::endpoint destination;
        Bytes expected;
    } cases[] = {
        {1, at("192.0.2.1", 56324), at("198.51.100.2", 443), v1("TCP4", "192.0.2.1", "198.51.100.2", 56324, 443)},
        {1, at("2001:db8::1", 40000), at("2001:db8::2", 8043), v1("TCP6", "2001:db8::1", "2001:db8::2", 40000, 8043)},
        {1, at("192.0.2.1", 1), at("2001:db8::2", 443), v1("TCP6", "::ffff:192.0.2.1", "2001:db8::2", 1, 443)},
        {1, at("fe80::1%1", 5), at("fe80::2%1", 443), v1("TCP6", "fe80::1", "fe80::2", 5, 443)},
        {2, at("192.0.2.1", 56324), at("198.51.100.2", 443), v2(proxyheader::proxy, proxyheader::tcp4, ipv4Block)},
        {2, at("2001:db8::1", 40000), at("2001:db8::2", 8043), v2(proxyheader::proxy, proxyheader::tcp6, ipv6Block)},
        {2, at("192.0.2.1", 7), at("2001:db8::2", 8), v2(proxyheader::proxy, proxyheader::tcp6,
                                                              proxyheader::ipv6Block(mapped, v6, 7, 8))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source.address().to_string() + " v" + std::to_string(c.version));
        const Bytes encoded = encodeProxyHeader(c.version, c.source, c.destination);
        EXPECT_EQ(encoded, c.expected);
        // And the decoder reads back what was meant.
        ProxyHeaderDecoder decoder;
        EXPECT_EQ(decoder.feed(encoded), encoded.size());
        // Must hold before the lines below, which reach through the optional endpoints without
        // checking them. Each row therefore needs a header that carries addresses.
        ASSERT_EQ(decoder.status(), Status::complete);
        // Only the ports are compared after decoding. An address may not return as it was given,
        // since a zone is dropped and an IPv4 address in a mixed pair travels as IPv6.
        EXPECT_EQ(decoder.header().source->port(), c.source.port());
        EXPECT_EQ(decoder.header().destination->port(), c.destination.port());
    }
}
} // namespace
