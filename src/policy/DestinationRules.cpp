#include "policy/DestinationRules.hpp"

#include "common/StartupError.hpp"
#include "policy/HostAddresses.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace
{
constexpr const char* seeHelp = " (see tlsocks --help)";
constexpr const char* expectedForms = ", expected ADDRESS[/PREFIX][:PORT[-PORT]], *[:PORT[-PORT]] "
                                      "or private[:PORT[-PORT]]";
/// The high 32 bits of the low half of a mapped IPv4 address (::ffff:a.b.c.d).
constexpr std::uint64_t mappedMarker = 0xffffULL << 32;
/// The high half of the well-known NAT64 prefix 64:ff9b::/96.
constexpr std::uint64_t nat64WellKnown = 0x0064ff9bULL << 32;
/// The leading 48 bits of the local-use NAT64 prefix 64:ff9b:1::/48.
constexpr std::uint64_t nat64LocalUse = 0x0064ff9b0001ULL;
/// The leading 16 bits of 6to4 addresses, 2002::/16.
constexpr std::uint64_t sixToFour = 0x2002;

/// The number text spells, digits only, or nothing when it spells none or
/// one too large for an unsigned.
std::optional<unsigned> decimal(std::string_view text)
{
    unsigned number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::uint64_t highHalf(const std::array<unsigned char, 16>& bytes)
{
    std::uint64_t half = 0;
    for (std::size_t i = 0; i < 8; ++i)
        half = half << 8 | bytes[i];
    return half;
}

std::uint64_t lowHalf(const std::array<unsigned char, 16>& bytes)
{
    std::uint64_t half = 0;
    for (std::size_t i = 8; i < 16; ++i)
        half = half << 8 | bytes[i];
    return half;
}

/// The mask of `bits` leading bits (0 to 64) of a 64-bit half.
std::uint64_t leadingBits(unsigned bits)
{
    return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}
} // namespace

DestinationRules::Range DestinationRules::network(std::uint64_t high, std::uint64_t low, unsigned prefix,
                                                  bool v4)
{
    const unsigned bits = v4 ? 96 + prefix : prefix;
    Range range;
    range.maskHigh = leadingBits(std::min(bits, 64U));
    range.maskLow = leadingBits(bits > 64 ? bits - 64 : 0);
    range.high = high & range.maskHigh;
    range.low = low & range.maskLow;
    range.v4 = v4;
    return range;
}

DestinationRules::Key DestinationRules::keyOf(const asio::ip::address& address)
{
    if (address.is_v4())
        return Key{0, mappedMarker | address.to_v4().to_uint(), true};
    const auto bytes = address.to_v6().to_bytes();
    Key key{highHalf(bytes), lowHalf(bytes), false};
    key.v4 = key.high == 0 && (key.low >> 32) == 0xffff;
    return key;
}

asio::ip::address DestinationRules::addressOf(const Key& key)
{
    if (key.v4)
        return asio::ip::address_v4(static_cast<std::uint32_t>(key.low));
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 8; ++i)
    {
        bytes[i] = static_cast<unsigned char>(key.high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(key.low >> (56 - 8 * i));
    }
    return asio::ip::address_v6(bytes);
}

DestinationRules::Carried DestinationRules::carriedOf(const Key& key)
{
    Carried carried;
    if (key.v4)
        return carried;
    auto carry = [&](std::uint64_t v4) {
        carried.keys[carried.count++] = Key{0, mappedMarker | (v4 & 0xffffffffULL), true};
    };
    if (key.high == nat64WellKnown && (key.low >> 32) == 0)
        carry(key.low);
    else if ((key.high >> 16) == nat64LocalUse)
    {
        // RFC 6052's layouts for the prefix lengths that fit inside the /48;
        // bits 64 to 71 (the "u" octet) never hold any of the IPv4 address.
        carry(((key.high & 0xffff) << 16) | ((key.low >> 40) & 0xffff)); // a /48 prefix
        carry(((key.high & 0xff) << 24) | ((key.low >> 32) & 0xffffff)); // a /56 prefix
        carry(key.low >> 24);                                             // a /64 prefix
        carry(key.low);                                                   // a /96 prefix
    }
    else if ((key.high >> 48) == sixToFour)
        carry(key.high >> 16);
    else if (key.high == 0 && (key.low >> 32) == 0 && key.low > 1)
        // IPv4-compatible (deprecated, yet still tunnelled by a sit device);
        // :: and ::1 are IPv6's own unspecified and loopback addresses.
        carry(key.low);
    return carried;
}

DestinationRules::Rule DestinationRules::parse(std::string_view text, std::string_view option)
{
    auto refuse = [&](const std::string& why) -> Rule {
        throw StartupError(std::string(option) + " '" + std::string(text) + "': " + why + seeHelp);
    };
    if (text.empty())
        return refuse(std::string("the rule is empty") + expectedForms);

    // Split ADDRESS, PREFIX and PORTS. A port follows the last colon of an
    // IPv4 address, '*' or 'private'; an unbracketed text with two colons or
    // more is an IPv6 address and has none, so "2001:db8::1:443" is the
    // address it spells and never that address and a port.
    std::string_view address;
    std::optional<std::string_view> prefix;
    std::optional<std::string_view> ports;
    const bool bracketed = text.starts_with('[');
    if (bracketed)
    {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return refuse(std::string("bad bracketed address") + expectedForms);
        address = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.starts_with('/'))
        {
            const auto colon = rest.find(':');
            prefix = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        }
        if (rest.starts_with(':'))
            ports = rest.substr(1);
        else if (!rest.empty())
            return refuse(std::string("bad bracketed address") + expectedForms);
    }
    else
    {
        address = text;
        if (std::count(text.begin(), text.end(), ':') == 1)
        {
            const auto colon = text.find(':');
            address = text.substr(0, colon);
            ports = text.substr(colon + 1);
        }
        const auto slash = address.find('/');
        if (slash != std::string_view::npos)
        {
            prefix = address.substr(slash + 1);
            address = address.substr(0, slash);
            if (prefix->find(':') != std::string_view::npos)
                return refuse("an IPv6 address with a port must be written in brackets, as in "
                              "[2001:db8::]/32:443");
        }
    }

    Rule rule;
    if (ports)
    {
        const auto dash = ports->find('-');
        if (dash == std::string_view::npos)
        {
            const auto port = decimal(*ports);
            if (!port || *port == 0 || *port > 65535)
                return refuse("the port must be a number from 1 to 65535");
            rule.firstPort = static_cast<std::uint16_t>(*port);
            rule.lastPort = rule.firstPort;
        }
        else
        {
            const auto first = decimal(ports->substr(0, dash));
            const auto last = decimal(ports->substr(dash + 1));
            if (!first || !last || *first == 0 || *first > *last || *last > 65535)
                return refuse("a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535");
            rule.firstPort = static_cast<std::uint16_t>(*first);
            rule.lastPort = static_cast<std::uint16_t>(*last);
        }
    }

    if (!bracketed && (address == "*" || address == "private"))
    {
        if (prefix)
            return refuse("'" + std::string(address) + "' takes no prefix length");
        rule.kind = address == "*" ? Rule::Kind::any : Rule::Kind::privateAddresses;
        rule.text = text;
        return rule;
    }

    error_code ec;
    const auto parsed = asio::ip::make_address(std::string(address), ec);
    if (ec)
    {
        if (!bracketed && std::count(address.begin(), address.end(), ':') >= 2)
            return refuse("not an IP address (an IPv6 address with a port must be written in brackets, "
                          "as in [::1]:22)");
        return refuse(std::string("not an IP address") + expectedForms);
    }
    // A zone names an interface of this host, which a destination never carries.
    if (address.find('%') != std::string_view::npos)
        return refuse("an address with a zone (%) cannot be matched");
    if (bracketed && !parsed.is_v6())
        return refuse("only an IPv6 address goes in brackets");

    const unsigned longest = parsed.is_v4() ? 32 : 128;
    unsigned length = longest;
    if (prefix)
    {
        const auto number = decimal(*prefix);
        if (!number || *number > longest)
            return refuse(parsed.is_v4() ? "the prefix length must be 0 to 32 for IPv4"
                                         : "the prefix length must be 0 to 128 for IPv6");
        length = *number;
    }
    const Key key = keyOf(parsed);
    rule.kind = Rule::Kind::range;
    if (parsed.is_v4())
        rule.range = network(key.high, key.low, length, true);
    else if (key.v4 && length >= 96)
        // ::ffff:10.0.0.0/104 is 10.0.0.0/8 written in IPv6.
        rule.range = network(key.high, key.low, length - 96, true);
    else
        rule.range = network(key.high, key.low, length, false);
    rule.text = text;
    return rule;
}

void DestinationRules::allow(std::string_view text)
{
    allowRules.push_back(parse(text, "--allow-destination"));
}

void DestinationRules::deny(std::string_view text)
{
    denyRules.push_back(parse(text, "--deny-destination"));
}

void DestinationRules::allowPeer(std::string_view text)
{
    Rule rule = parse(text, "--proxy-from");
    if (rule.firstPort != 0 || rule.lastPort != 65535)
        throw StartupError("--proxy-from '" + std::string(text) +
                           "': a peer rule takes no port, expected ADDRESS[/PREFIX], * or private" + seeHelp);
    allowRules.push_back(std::move(rule));
}

void DestinationRules::setOwnAddresses(std::vector<asio::ip::address> addresses)
{
    ownAddresses = std::make_shared<const HostAddresses>(std::move(addresses));
}

void DestinationRules::followOwnAddresses(const asio::ip::address& listen)
{
    ownAddresses = std::make_shared<const HostAddresses>(listen);
}

bool DestinationRules::empty() const
{
    return allowRules.empty() && denyRules.empty();
}

bool DestinationRules::isPrivate(const Key& key) const
{
    // What reaches this host, its links or its site rather than the public
    // internet; docs/operating.md says why each block is here, and why the
    // other special-purpose blocks are not.
    static const std::array<Range, 20> blocks = {
        network(0, mappedMarker | 0x7f000000, 8, true),  // 127.0.0.0/8, loopback
        network(0, mappedMarker | 0x00000000, 8, true),  // 0.0.0.0/8, this network
        network(0, mappedMarker | 0x0a000000, 8, true),  // 10.0.0.0/8
        network(0, mappedMarker | 0xac100000, 12, true), // 172.16.0.0/12
        network(0, mappedMarker | 0xc0a80000, 16, true), // 192.168.0.0/16
        network(0, mappedMarker | 0xa9fe0000, 16, true), // 169.254.0.0/16, link-local
        network(0, mappedMarker | 0x64400000, 10, true), // 100.64.0.0/10, carrier-grade NAT
        // 224.0.0.0/4, multicast: a datagram there reaches every listener on
        // the link, this host's own wildcard-bound services among them.
        network(0, mappedMarker | 0xe0000000, 4, true),
        // 240.0.0.0/4, reserved, with the limited broadcast 255.255.255.255.
        network(0, mappedMarker | 0xf0000000, 4, true),
        network(0, mappedMarker | 0xc0000000, 24, true), // 192.0.0.0/24, IETF protocol assignments
        network(0, mappedMarker | 0xc6120000, 15, true), // 198.18.0.0/15, benchmarking
        network(0, 1, 128, false),                       // ::1, loopback
        network(0, 0, 128, false),                       // ::, unspecified
        network(0xfe80ULL << 48, 0, 10, false),          // fe80::/10, link-local
        network(0xfec0ULL << 48, 0, 10, false),          // fec0::/10, site-local (deprecated)
        network(0xfc00ULL << 48, 0, 7, false),           // fc00::/7, unique-local
        network(0xff00ULL << 48, 0, 8, false),           // ff00::/8, multicast
        network(0x20010002ULL << 32, 0, 48, false),      // 2001:2::/48, benchmarking
        network(0x5f00ULL << 48, 0, 16, false),          // 5f00::/16, segment routing (SRv6) SIDs
        // 64:ff9b:1::/48, local-use NAT64 (RFC 8215): never global, and where
        // it carries its IPv4 address depends on a prefix length we cannot know.
        network(nat64LocalUse << 16, 0, 48, false),
    };
    for (const auto& block : blocks)
        if (block.contains(key))
            return true;
    return ownAddresses && ownAddresses->contains(addressOf(key));
}

bool DestinationRules::covers(const Rule& rule, const Key& key, std::uint16_t port) const
{
    if (port < rule.firstPort || port > rule.lastPort)
        return false;
    switch (rule.kind)
    {
    case Rule::Kind::any:
        return true;
    case Rule::Kind::privateAddresses:
        return isPrivate(key);
    case Rule::Kind::range:
        return rule.range.contains(key);
    }
    return false;
}

std::optional<std::string> DestinationRules::refusal(const asio::ip::address& address,
                                                     std::uint16_t port) const
{
    if (empty())
        return std::nullopt;
    const Key key = keyOf(address);
    const Carried carried = carriedOf(key);
    for (const auto& rule : denyRules)
    {
        if (covers(rule, key, port))
            return "deny " + rule.text;
        for (std::size_t i = 0; i < carried.count; ++i)
            if (covers(rule, carried.keys[i], port))
                return "deny " + rule.text;
    }
    if (allowRules.empty())
        return std::nullopt;
    for (const auto& rule : allowRules)
        if (covers(rule, key, port))
            return std::nullopt;
    return "no allow rule";
}
