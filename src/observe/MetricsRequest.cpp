#include "observe/MetricsRequest.hpp"

namespace
{
/// A field name's characters (an HTTP token).
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

/// A request target in origin form: '/' and then visible characters.
bool isOriginForm(std::string_view target)
{
    if (target.empty() || target.front() != '/')
        return false;
    for (char c : target)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

/// Header field lines ("name: value", each ending in CRLF): their names are
/// tokens and their values hold no control character but tab.
bool wellFormedFields(std::string_view fields)
{
    while (!fields.empty())
    {
        const std::size_t end = fields.find("\r\n");
        if (end == std::string_view::npos)
            return false;
        const std::string_view line = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return false;
        for (char c : line.substr(colon + 1))
        {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return false;
        }
    }
    return true;
}
} // namespace

MetricsRequest::Kind MetricsRequest::classify(std::string_view head)
{
    // A head that breaks the caller's promise is malformed, not a crash.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")
        return Kind::malformed;
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    // Request line: method, target and version, one blank between each.
    const std::size_t firstBlank = line.find(' ');
    const std::size_t secondBlank =
        firstBlank == std::string_view::npos ? std::string_view::npos : line.find(' ', firstBlank + 1);
    if (secondBlank == std::string_view::npos)
        return Kind::malformedLine;
    const std::string_view method = line.substr(0, firstBlank);
    const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string_view version = line.substr(secondBlank + 1);
    // The header field lines, each with its CRLF, without the blank line.
    const std::string_view fields = head.substr(lineEnd + 2, head.size() - lineEnd - 4);
    if (!isToken(method) || !isOriginForm(target) || (version != "HTTP/1.1" && version != "HTTP/1.0") ||
        !wellFormedFields(fields))
        return Kind::malformed;
    if (method != "GET")
        return Kind::methodNotAllowed;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/metrics")
        return Kind::metrics;
    if (path == "/")
        return Kind::index;
    return Kind::notFound;
}
