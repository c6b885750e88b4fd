/*
 * Parses the start of a TLS connection far enough to find the server name, without keeping state
 * between calls: peek() starts again from the first byte each time, so a caller passes everything
 * received so far. It checks the record headers, joins their payloads into one handshake message
 * and, once that is complete, hands the body to serverName(). That walks the fields with Reader
 * and passes the name found to hostName(), which normalName() also uses, so both apply the same
 * spelling rules. A malformed message yields Status::other, while a well-formed one with an
 * unusable name still counts as complete, with an empty name.
 */
#include "net/ClientHello.hpp"

#include <optional>
#include <vector>

namespace clienthello
{
namespace
{
constexpr std::uint8_t handshakeRecord = 22;
constexpr std::uint8_t clientHelloType = 1;
constexpr std::size_t recordHeaderSize = 5;
/// A record's payload: 2^14 bytes of plaintext at the most.
constexpr std::size_t maxRecordPayload = 16384;
constexpr std::uint16_t serverNameExtension = 0;
constexpr std::uint8_t hostNameType = 0;
constexpr std::size_t maxNameSize = 255;

/// A cursor over a ClientHello's body; every read checks the length first.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest(bytes) {}

    bool empty() const { return rest.empty(); }

    // Big-endian, as TLS writes its numbers: the bytes 01 02 read with size 2 give 258. On a short
    // read the cursor stays where it was.
    std::optional<std::size_t> number(std::size_t size)
    {
        if (rest.size() < size)
            return std::nullopt;
        std::size_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = value << 8 | rest[i];
        rest = rest.subspan(size);
        return value;
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::size_t size)
    {
        if (rest.size() < size)
            return std::nullopt;
        auto taken = rest.first(size);
        rest = rest.subspan(size);
        return taken;
    }

    /// A vector with a length of `lengthSize` bytes before it.
    std::optional<std::span<const std::uint8_t>> vector(std::size_t lengthSize)
    {
        // When the length is there but its bytes are not, the cursor has already passed the
        // length, so a caller must stop at nullopt and not read on.
        const auto length = number(lengthSize);
        if (!length)
            return std::nullopt;
        return bytes(*length);
    }

private:
    std::span<const std::uint8_t> rest;
};

/// The name as a host name in lower case, or empty.
std::string hostName(std::span<const std::uint8_t> raw)
{
    if (raw.empty() || raw.size() > maxNameSize)
        return {};
    std::string name;
    name.reserve(raw.size());
    // Starting as if a dot came before makes a leading dot fail the same test as two dots in a
    // row.
    char previous = '.';
    for (const std::uint8_t byte : raw)
    {
        // Bytes from 0x80 up match none of the allowed ranges, whether char is signed or not, so a
        // name in raw UTF-8 is refused.
        char c = static_cast<char>(byte);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed || (c == '.' && previous == '.'))
            return {};
        name += c;
        previous = c;
    }
    // back() is valid here: the input was not empty and each byte was either kept or ended the
    // function. A lone dot was refused above, so the result is never empty.
    if (name.back() == '.')
        name.pop_back(); // the root's dot names the same host
    return name;
}

/// The server name of a complete ClientHello body; nullopt: malformed.
std::optional<std::string> serverName(std::span<const std::uint8_t> body)
{
    Reader hello(body);
    if (!hello.bytes(2) || !hello.bytes(32)) // legacy_version, random
        return std::nullopt;
    const auto sessionId = hello.vector(1);
    const auto suites = hello.vector(2);
    const auto compression = hello.vector(1);
    // The three reads can be checked together because a failed one leaves the later ones still
    // bounded. A session id may have 0 to 32 bytes.
    if (!sessionId || sessionId->size() > 32 || !suites || !compression)
        return std::nullopt;
    if (hello.empty())
        return std::string(); // no extensions at all
    const auto extensions = hello.vector(2);
    // The extensions must fill the rest of the body exactly; bytes left over make it malformed.
    if (!extensions || !hello.empty())
        return std::nullopt;
    Reader list(*extensions);
    std::string name;
    bool seen = false;
    while (!list.empty())
    {
        const auto type = list.number(2);
        const auto data = list.vector(2);
        if (!type || !data)
            return std::nullopt;
        // The extension's data has been consumed already, so the cursor stands at the next
        // extension.
        if (*type != serverNameExtension)
            continue;
        // The flag is needed besides the name, which stays empty when the first extension held no
        // usable host name.
        if (seen)
            return std::nullopt; // an extension appears once
        seen = true;
        Reader names(*data);
        const auto entries = names.vector(2);
        if (!entries || !names.empty())
            return std::nullopt;
        Reader entry(*entries);
        while (!entry.empty())
        {
            const auto nameType = entry.number(1);
            const auto raw = entry.vector(2);
            if (!nameType || !raw)
                return std::nullopt;
            // An entry that hostName() refuses leaves the name empty, so a later entry can still
            // supply it; after that, further entries are only checked for their form.
            if (*nameType == hostNameType && name.empty())
                name = hostName(*raw);
        }
    }
    return name;
}
} // namespace

// For example, "Example.COM." becomes "example.com", the form peek() reports.
std::string normalName(std::string_view text)
{
    return hostName(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Peek peek(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > maxPeekSize)
        bytes = bytes.first(maxPeekSize);
    // The handshake message, gathered from the records it spans.
    std::vector<std::uint8_t> message;
    std::size_t at = 0;
    for (;;)
    {
        // The subtraction cannot wrap: the position only moves past records that are wholly
        // present.
        if (bytes.size() - at < recordHeaderSize)
            break;
        const auto header = bytes.subspan(at, recordHeaderSize);
        // The length is big-endian: 02 00 means 512 bytes of payload. Refusing zero below means
        // that each record gathered adds to the message.
        const std::size_t length = static_cast<std::size_t>(header[3]) << 8 | header[4];
        if (header[0] != handshakeRecord || header[1] != 3 || length == 0 || length > maxRecordPayload)
            return {Status::other, {}};
        if (bytes.size() - at - recordHeaderSize < length)
            break;
        const auto payload = bytes.subspan(at + recordHeaderSize, length);
        message.insert(message.end(), payload.begin(), payload.end());
        at += recordHeaderSize + length;
        // Type and 24-bit length take four bytes, which may themselves be split between records,
        // so they are read from the gathered message and not from one payload.
        if (message.size() >= 4)
        {
            if (message[0] != clientHelloType)
                return {Status::other, {}};
            const std::size_t size = static_cast<std::size_t>(message[1]) << 16 |
                                     static_cast<std::size_t>(message[2]) << 8 | message[3];
            // A size of 508 needs 512 gathered bytes, for instance from records of 300 and 212.
            // Bytes after the body are not looked at.
            if (message.size() >= 4 + size)
            {
                const auto name = serverName(std::span(message).subspan(4, size));
                if (!name)
                    return {Status::other, {}};
                return {Status::complete, *name};
            }
            // Answers as soon as the announced size cannot fit: 16381 plus the 4 header bytes is
            // one over the limit, so waiting for more would be useless.
            if (4 + size > maxPeekSize)
                return {Status::other, {}};
        }
    }
    // What has arrived starts well: a partial record header must too.
    if (at < bytes.size() && (bytes[at] != handshakeRecord || (bytes.size() - at > 1 && bytes[at + 1] != 3)))
        return {Status::other, {}};
    // With the window full and no end found, more bytes would be cut off above and change nothing;
    // reporting incomplete would keep the caller waiting for good.
    if (bytes.size() >= maxPeekSize)
        return {Status::other, {}};
    return {Status::incomplete, {}};
}
} // namespace clienthello
