#pragma once

// The PROXY protocol header that a load balancer (HAProxy's send-proxy and
// send-proxy-v2, cloud network balancers) puts before the bytes of every
// connection it passes on, naming the client it came from: version 1, one
// line of text, or version 2, binary with a 12-byte signature.

#include "common/Net.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// What a complete header says.
struct ProxyHeader
{
    /// 1 (text) or 2 (binary).
    int version = 0;
    /// The client's endpoint and the one it connected to at the balancer.
    /// None when the connection's own endpoints stand: a version 2 LOCAL
    /// header (the balancer's health check), version 1 UNKNOWN, and version 2
    /// PROXY headers for anything but TCP over IPv4 or IPv6 (UNSPEC, UDP,
    /// UNIX), which the format asks a receiver to take as UNSPEC.
    std::optional<tcp::endpoint> source;
    std::optional<tcp::endpoint> destination;
};

/// A decoder of one header, fed the stream's first bytes in pieces of any
/// size. It never takes a byte beyond the header's end, so whatever follows
/// (the TLS ClientHello) stays for its reader. Pure: no I/O, no allocation.
///
/// Limits: version 1 as the format fixes it, at most 107 bytes with the CRLF;
/// version 2 at most `maxV2Size` bytes in all (16 fixed bytes, then the
/// addresses and any TLVs, which are skipped unread). Anything longer, and
/// every byte the format does not allow, makes the header invalid at the
/// first byte that shows it.
class ProxyHeaderDecoder
{
public:
    enum class Status
    {
        incomplete, ///< more bytes are needed
        complete,   ///< header() holds the header
        invalid,    ///< error() says why; the connection is to be closed
    };

    /// The longest version 1 line the format allows, CRLF included.
    static constexpr std::size_t maxV1Size = 107;
    /// The signature, version/command, family and length of version 2.
    static constexpr std::size_t v2FixedSize = 16;
    /// The longest version 2 header taken: room for the largest address
    /// block (two UNIX paths, 216 bytes) and well over a kilobyte of TLVs.
    /// The format allows up to 65,551 bytes; a balancer that sends more than
    /// this sends something we do not read anyway.
    static constexpr std::size_t maxV2Size = 2048;

    /// Takes bytes from the front of `bytes`, up to the header's end at the
    /// most, and returns how many it took. While the status is incomplete it
    /// takes them all; once it is complete or invalid it takes none.
    std::size_t feed(std::span<const std::uint8_t> bytes);

    Status status() const { return state; }
    /// Valid once the status is complete.
    const ProxyHeader& header() const { return decoded; }
    /// Why the header is invalid ("bad signature", ...); empty otherwise.
    const char* error() const { return reason; }
    /// Bytes taken so far.
    std::size_t taken() const { return seen; }

private:
    /// One byte of version 1: the "PROXY " prefix, then the line to its CRLF.
    void takeV1(std::uint8_t byte);
    /// One byte of version 2: signature, fixed fields, addresses, TLVs.
    void takeV2(std::uint8_t byte);
    void decodeV1Line();
    void checkV2Fixed();
    void decodeV2Addresses();
    void fail(const char* why);

    Status state = Status::incomplete;
    const char* reason = "";
    int version = 0;
    std::size_t seen = 0;
    /// Version 2: 16 plus the length field, once the fixed part is in.
    std::size_t v2Total = 0;
    /// Version 1: the line; version 2: the fixed part and the first bytes of
    /// the address block (as much of it as an IPv6 address pair needs).
    std::array<std::uint8_t, maxV1Size> kept{};
    std::size_t keptSize = 0;
    ProxyHeader decoded;
};

/// The header that tells a server this one passes a connection on to who the
/// client is: `source` the client, `destination` the address it connected
/// to; version 1 (a line of text) or 2 (binary, command PROXY, no TLVs). The
/// two are written in one family: an IPv4 address beside an IPv6 one as an
/// IPv4-mapped IPv6 address.
std::vector<std::uint8_t> encodeProxyHeader(int version, tcp::endpoint source, tcp::endpoint destination);
