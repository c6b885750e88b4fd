// Arbitrary client bytes as a request head to the metrics endpoint, judged by
// the server's own MetricsRequest::classify. The server hands it the bytes up
// to and including the first blank line, when that comes within
// maxRequestHead; the same cut is made here. Each decision is checked against
// the request line, so a wrong answer is a crash, not only a memory error.

#include "Require.hpp"
#include "observe/MetricsRequest.hpp"
#include "observe/MetricsServer.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace
{
bool visible(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
}

bool endsWithVersion(std::string_view line)
{
    return line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > MetricsServer::maxRequestHead)
        return 0;
    const std::string_view head = input.substr(0, end + 4);
    using Kind = MetricsRequest::Kind;
    const Kind kind = MetricsRequest::classify(head);
    REQUIRE(MetricsRequest::classify(head) == kind);

    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto blanks = std::count(line.begin(), line.end(), ' ');
    if (kind == Kind::malformedLine)
    {
        REQUIRE(blanks < 2);
        return 0;
    }
    REQUIRE(blanks >= 2);
    if (kind == Kind::malformed)
        return 0;
    // Every request that is answered has a line of three visible parts.
    REQUIRE(blanks == 2 && visible(line) && endsWithVersion(line));
    const std::string_view target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    REQUIRE(!target.empty() && target.front() == '/');
    const bool get = line.starts_with("GET ");
    const std::string_view path = target.substr(0, target.find('?'));
    switch (kind)
    {
    case Kind::metrics:
        REQUIRE(get && path == "/metrics");
        break;
    case Kind::index:
        REQUIRE(get && path == "/");
        break;
    case Kind::notFound:
        REQUIRE(get && path != "/" && path != "/metrics");
        break;
    case Kind::methodNotAllowed:
        REQUIRE(!get);
        break;
    case Kind::malformedLine:
    case Kind::malformed:
        break;
    }
    return 0;
}
