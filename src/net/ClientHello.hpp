#pragma once

// The server name a TLS client asks for, read from its ClientHello before
// anything answers it: the connection's first TLS records, looked at as
// they arrive and left where they are.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace clienthello
{
/// Bytes of a connection's start looked at, at the most: a ClientHello is
/// some hundreds of bytes (two kilobytes with a post-quantum key share), and
/// one that does not end within this many is served as one without a name.
inline constexpr std::size_t maxPeekSize = 16 * 1024;

/// What the bytes of a connection's start came to.
enum class Status
{
    incomplete, ///< a ClientHello so far: more bytes are needed
    complete,   ///< the whole ClientHello is there; `name` is its server name, if any
    other,      ///< not a ClientHello, malformed, or longer than maxPeekSize
};

struct Peek
{
    Status status = Status::incomplete;
    /// The host name of the server_name extension, in lower case; empty when
    /// there is none or it is not a host name (bytes outside letters,
    /// digits, '-', '_' and '.', empty labels, over 255 bytes).
    std::string name;
};

/// `text` as a host name in lower case, without a final dot; empty when it
/// is not one (the rules of Peek's `name`).
std::string normalName(std::string_view text);

/// Reads the TLS records at the front of `bytes` (handshake records, a
/// ClientHello spread over as many of them as it takes). Pure: no I/O.
Peek peek(std::span<const std::uint8_t> bytes);
} // namespace clienthello
