// Arbitrary bytes as a connection's first ones, read for the ClientHello's
// server name before anything answers them. What is read is a host name or
// nothing; a verdict, once reached, stands whatever follows; and no start of
// a hello is ever taken for something else.

#include "Require.hpp"
#include "net/ClientHello.hpp"

#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    const clienthello::Peek whole = clienthello::peek(bytes);
    REQUIRE(whole.name.empty() || whole.status == clienthello::Status::complete);
    REQUIRE(whole.name.size() <= 255);
    REQUIRE(clienthello::normalName(whole.name) == whole.name);
    if (whole.status == clienthello::Status::incomplete)
        REQUIRE(size < clienthello::maxPeekSize);
    if (whole.status == clienthello::Status::complete)
    {
        // Its start is a hello so far (or, with bytes after it, already whole).
        for (const std::size_t cut : {std::size_t{0}, size / 3, size / 2, size - 1})
        {
            const clienthello::Peek start = clienthello::peek(bytes.first(cut));
            REQUIRE(start.status == clienthello::Status::incomplete ||
                    (start.status == clienthello::Status::complete && start.name == whole.name));
        }
        // More bytes after it change nothing.
        std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
        longer.insert(longer.end(), {0x17, 0x03, 0x03, 0x00});
        const clienthello::Peek again = clienthello::peek(longer);
        REQUIRE(again.status == whole.status && again.name == whole.name);
    }
    return 0;
}
