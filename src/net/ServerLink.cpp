#include "net/ServerLink.hpp"

#include "common/Net.hpp"
#include "common/Options.hpp"

#include <optional>

namespace
{
/// RFC 3986's unreserved characters: the only ones a link holds unencoded
/// in the user name and the pins.
bool unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Returns -1 for a character that is no hex digit; both letter cases count, although
// percentEncoded writes capitals.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string percentEncoded(std::string_view text)
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text)
    {
        if (unreserved(c))
        {
            encoded += c;
            continue;
        }
        // Where char is signed, a byte above 127 would be negative and index outside digits. As
        // unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0x0F];
    }
    return encoded;
}

/// The bytes of unreserved characters and %XX escapes; nothing for any
/// other character or a broken escape.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (unreserved(text[i]))
        {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the '%': in "%4" i + 2 equals the size and is refused, in
        // "%41" it is one less.
        if (text[i] != '%' || i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%3A" gives 3 * 16 + 10 = 58, the colon.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

bool hostNameCharacter(char c)
{
    return unreserved(c) && c != '~';
}

/// Longest part of a link a refusal shows.
constexpr std::size_t shownLimit = 300;
} // namespace

std::string ServerLink::text() const
{
    std::string link(scheme);
    link += percentEncoded(userName) + "@";
    // Only an IPv6 address holds a colon here, and without brackets its last group would run into
    // the port.
    link += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    link += ":" + std::to_string(port) + "/?";
    for (std::size_t i = 0; i < pins.size(); ++i)
        link += (i == 0 ? "pin=" : "&pin=") + percentEncoded(pin::text(pins[i]));
    return link;
}

const char* ServerLink::checkHost(std::string_view host, bool bracketed)
{
    if (bracketed)
    {
        // Hex digits, colons and the dots of an IPv4 tail only: no scope
        // (it names an interface of the printing machine, not the user's),
        // and nothing the address parser would stop reading at, such as NUL.
        constexpr std::size_t longestAddress = 45; // INET6_ADDRSTRLEN less its NUL
        const bool onlyAddressCharacters = host.size() <= longestAddress &&
            host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
        error_code ec;
        if (onlyAddressCharacters)
            asio::ip::make_address_v6(std::string(host), ec);
        if (!onlyAddressCharacters || ec)
            return "the host in brackets must be an IPv6 address";
        return nullptr;
    }
    // Tested before the character check so that a bare IPv6 address gets the more helpful phrase.
    if (host.find(':') != std::string_view::npos)
        return "an IPv6 address must be written in brackets";
    if (host.empty() || host.size() > 253)
        return "the host must be 1 to 253 characters";
    for (const char c : host)
        if (!hostNameCharacter(c))
            return "the host must be a host name or an IP address";
    return nullptr;
}

const char* ServerLink::parse(std::string_view text, ServerLink& link)
{
    // The reset comes first, so a refused link leaves default fields rather than those of an
    // earlier one. The text must therefore not point into link's own strings.
    link = ServerLink{};
    if (text.empty())
        return "empty";
    if (text.size() > maxSize)
        return "longer than 2048 characters";
    if (!text.starts_with(scheme))
        return "not a tlsocks:// link";
    const std::string_view rest = text.substr(scheme.size());
    // The authority ends at the first '/', '?' or '#', or at the end of the text if there is none.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

    const auto at = authority.find('@');
    if (at == std::string_view::npos)
        return "no user name: USER@ goes before the host";
    const std::string_view userInfo = authority.substr(0, at);
    // Looks at the text before decoding: a literal colon would start a password, while "a%3Ab" is
    // a user name that contains one.
    if (userInfo.find(':') != std::string_view::npos)
        return "a link must not carry a password, only USER@";
    const auto user = percentDecoded(userInfo);
    if (!user)
        return "the user name must be percent-encoded (RFC 3986)";
    if (user->empty())
        return "no user name: USER@ goes before the host";
    // Counts decoded bytes, so "%40" is one byte, not three.
    if (user->size() > maxCredentialLength)
        return "the user name is longer than 255 bytes";

    const std::string_view hostPort = authority.substr(at + 1);
    if (hostPort.find('@') != std::string_view::npos)
        return "an '@' in the user name must be written %40";
    HostPort parts;
    if (const char* why = splitHostPort(hostPort, parts))
        return why;
    if (const char* why = checkHost(parts.host, parts.bracketed))
        return why;
    const auto port = portNumber(*parts.port);
    // A leading zero is refused as well, so 443 passes and 0443 does not.
    if (!port || parts.port->front() == '0')
        return "the port must be a number from 1 to 65535";

    std::string_view query = rest.substr(authority.size());
    if (query.empty() || query == "/")
        return "no pin: /?pin=sha256%3A... goes after the port";
    if (!query.starts_with("/?"))
        return "expected /?pin= after the port";
    query.remove_prefix(2);
    std::vector<pin::Digest> pins;
    for (;;)
    {
        // Without a further '&', end is npos and the parameter runs to the end of the text.
        const auto end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        // A trailing '&' leads here too: it leaves an empty query for one more round, which is
        // refused as an empty parameter.
        if (!parameter.starts_with("pin="))
            return parameter.empty() ? "an empty parameter" : "an unknown parameter, only pin= is taken";
        const auto decoded = percentDecoded(parameter.substr(4));
        const auto digest = decoded ? pin::parse(*decoded) : std::nullopt;
        if (!digest)
            return "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link "
                   "writes it";
        // Checked before adding, so exactly maxPins pass. As every round adds a pin or returns,
        // leaving the loop means at least one pin.
        if (pins.size() == maxPins)
            return "more than 8 pins";
        pins.push_back(*digest);
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    // Filled only now: a refused link leaves nothing behind.
    link.host = std::string(parts.host);
    link.port = *port;
    link.pins = std::move(pins);
    link.userName = *user;
    return nullptr;
}

std::string ServerLink::shown(std::string_view text)
{
    std::string result(text);
    // A password between the user name and the last '@'.
    const auto schemeEnd = result.find("://");
    // Searching starts behind "://" so that the scheme's own colon is not taken for the one before
    // a password.
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto lastAt = result.rfind('@');
    const auto colon = result.find(':', start);
    if (lastAt != std::string::npos && colon != std::string::npos && colon < lastAt)
        result.replace(colon + 1, lastAt - colon - 1, "...");
    // The value of any parameter but pin.
    for (auto at = result.find('?'); at != std::string::npos; at = result.find('&', at + 1))
    {
        const auto end = result.find('&', at + 1);
        const auto equals = result.find('=', at + 1);
        // An '=' beyond the next '&' belongs to a later parameter. For the last parameter end is
        // npos, the largest value, so the comparison lets it through.
        if (equals == std::string::npos || equals > end)
            continue;
        if (std::string_view(result).substr(at + 1, equals - at - 1) != "pin")
            result.replace(equals + 1, (end == std::string::npos ? result.size() : end) - equals - 1, "...");
    }
    // The cut comes last: made earlier, it could remove the '@' by which a password is recognised
    // and leave the start of that password showing.
    if (result.size() > shownLimit)
        result = result.substr(0, shownLimit) + "...";
    return result;
}
