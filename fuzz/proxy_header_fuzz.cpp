// Arbitrary first bytes of a connection as a PROXY protocol header, decoded
// by the server's own ProxyHeaderDecoder twice: whole, and in pieces of the
// size the first byte picks. Both must agree, never take a byte beyond the
// header, and keep to the format's size limits.

#include "Require.hpp"
#include "net/ProxyHeader.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace
{
using Status = ProxyHeaderDecoder::Status;

bool sameHeader(const ProxyHeader& a, const ProxyHeader& b)
{
    return a.version == b.version && a.source == b.source && a.destination == b.destination;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t{data[0]} % 16 + 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    ProxyHeaderDecoder whole;
    const std::size_t taken = whole.feed(bytes);
    REQUIRE(taken <= bytes.size() && taken == whole.taken());
    REQUIRE(whole.feed(bytes.subspan(taken)) == 0 || whole.status() == Status::incomplete);

    ProxyHeaderDecoder pieces;
    std::size_t at = 0;
    while (at < bytes.size() && pieces.status() == Status::incomplete)
    {
        const auto next = bytes.subspan(at, std::min(piece, bytes.size() - at));
        const std::size_t took = pieces.feed(next);
        REQUIRE(took <= next.size());
        // While incomplete it takes everything it is given.
        REQUIRE(pieces.status() != Status::incomplete || took == next.size());
        at += took;
        if (took < next.size())
            break;
    }
    REQUIRE(pieces.status() == whole.status() && pieces.taken() == whole.taken());

    switch (whole.status())
    {
    case Status::incomplete:
        REQUIRE(taken == bytes.size());
        REQUIRE(taken < ProxyHeaderDecoder::maxV2Size);
        break;
    case Status::complete:
        REQUIRE(sameHeader(whole.header(), pieces.header()));
        REQUIRE(whole.header().version == 1 || whole.header().version == 2);
        REQUIRE(whole.header().version != 1 || taken <= ProxyHeaderDecoder::maxV1Size);
        REQUIRE(taken <= ProxyHeaderDecoder::maxV2Size);
        // Both endpoints or neither.
        REQUIRE(whole.header().source.has_value() == whole.header().destination.has_value());
        break;
    case Status::invalid:
        REQUIRE(whole.error()[0] != '\0');
        break;
    }
    return 0;
}
