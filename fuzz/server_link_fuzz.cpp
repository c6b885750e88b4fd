// Arbitrary text as a tlsocks:// link, read by the parser tlsocks-connect
// uses. A link it takes has every field in range and prints back to a link
// that reads the same; one it refuses says why and leaves nothing behind;
// what a refusal shows of it is bounded.

#include "Require.hpp"
#include "net/ServerLink.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    REQUIRE(ServerLink::shown(text).size() <= 303);

    ServerLink link;
    if (const char* why = ServerLink::parse(text, link))
    {
        REQUIRE(why[0] != '\0');
        REQUIRE(link.host.empty() && link.port == 0 && link.pins.empty() && link.userName.empty());
        return 0;
    }
    REQUIRE(text.size() <= ServerLink::maxSize);
    REQUIRE(!link.host.empty() && link.host.size() <= 253 && link.port != 0);
    REQUIRE(!link.pins.empty() && link.pins.size() <= ServerLink::maxPins);
    REQUIRE(!link.userName.empty() && link.userName.size() <= 255);

    const std::string printed = link.text();
    ServerLink again;
    REQUIRE(ServerLink::parse(printed, again) == nullptr);
    REQUIRE(again.host == link.host && again.port == link.port && again.pins == link.pins &&
            again.userName == link.userName);
    REQUIRE(again.text() == printed);
    return 0;
}
