#pragma once

// Which destinations clients may reach: the operator's --allow-destination
// and --deny-destination rules, read once at start-up and checked before
// every connection the proxy opens.

#include "common/Net.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The operator's destination rules. Each rule is one of
///   ADDRESS[/PREFIX][:PORTS]   an IPv4 address or range ("10.0.0.0/8:443")
///   [ADDRESS][/PREFIX][:PORTS] an IPv6 address or range ("[2001:db8::]/32:443");
///                              without a port the brackets may be left out
///   *[:PORTS]                  any address
///   private[:PORTS]            loopback, unspecified, RFC 1918, link-local,
///                              carrier-grade NAT, multicast, the reserved
///                              240.0.0.0/4 with the limited broadcast,
///                              192.0.0.0/24, benchmarking, unique-local,
///                              site-local, SRv6 SIDs (5f00::/16), the
///                              local-use NAT64 prefix 64:ff9b:1::/48, and
///                              this host's own addresses and the broadcast
///                              addresses of its IPv4 networks as they are
///                              when the destination is checked
/// where PORTS is a port or a range LOW-HIGH. Host bits beyond the prefix are
/// masked away, as iptables does. IPv4 addresses are kept in their mapped
/// IPv6 form (::ffff:a.b.c.d), so an IPv4 rule also covers a destination
/// written that way; an IPv6 range outside ::ffff:0:0/96 ("::/0") covers
/// IPv6 destinations only.
///
/// An IPv6 destination that carries an IPv4 address is also judged as that
/// IPv4 address by the deny rules: NAT64 (64:ff9b::/96, the last 32 bits),
/// 6to4 (2002::/16, bits 16 to 47) and IPv4-compatible (::/96 but :: and
/// ::1, the last 32 bits). Through a NAT64 gateway or a 6to4 relay such an
/// address reaches the IPv4 host, so `deny private` and `deny 10.0.0.0/8`
/// refuse 64:ff9b::10.0.0.5 as they refuse 10.0.0.5. Within the local-use
/// NAT64 prefix 64:ff9b:1::/48 each network picks its own prefix length,
/// which decides where the IPv4 address sits (RFC 6052, RFC 8215) and which
/// the proxy cannot know: `private` covers the whole /48, and an IPv4 deny
/// rule is checked against the address read at each place a /48, /56, /64
/// or /96 prefix would put it. Allow rules match the destination as written
/// only: a carried address never lets more through.
///
/// A deny rule wins over any allow rule; once an allow rule exists, only the
/// destinations some allow rule covers are reached; with no rule at all every
/// destination is. Copyable; copies share the host's addresses, which follow
/// the system, and the rules themselves are only read once built.
class HostAddresses;

class DestinationRules
{
public:
    /// Adds a rule from its command-line text; throws StartupError when malformed.
    void allow(std::string_view text);
    void deny(std::string_view text);
    /// Adds an allow rule of --proxy-from: the same forms without a port,
    /// which would be the balancer's source port and mean nothing.
    void allowPeer(std::string_view text);
    /// Makes `private` cover exactly these addresses as the host's own.
    void setOwnAddresses(std::vector<asio::ip::address> addresses);
    /// Makes `private` cover the host's own addresses as they are at each
    /// check, plus `listen` when it is not unspecified. Throws StartupError
    /// when the system cannot list them: `private` would then miss some.
    void followOwnAddresses(const asio::ip::address& listen);
    /// No rule at all: every destination may be reached.
    bool empty() const;
    /// Nothing when the destination may be reached; otherwise the rule that
    /// refuses it, as the operator wrote it with its kind: "deny private",
    /// "deny 10.0.0.0/8:443", or "no allow rule" when allow rules exist and
    /// none matches. Allocates only when refusing, or when the host's
    /// addresses changed and are read again. Safe from several threads.
    std::optional<std::string> refusal(const asio::ip::address& address, std::uint16_t port) const;

private:
    /// An address in the 128-bit space both families share: IPv4 in its mapped
    /// form, marked as IPv4 so that IPv6 ranges leave it alone.
    struct Key
    {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool v4 = false;
    };

    /// A range of addresses of one family: the network's bits and its mask.
    struct Range
    {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::uint64_t maskHigh = 0;
        std::uint64_t maskLow = 0;
        bool v4 = false;

        bool contains(const Key& key) const
        {
            return key.v4 == v4 && (key.high & maskHigh) == high && (key.low & maskLow) == low;
        }
    };

    struct Rule
    {
        enum class Kind : std::uint8_t
        {
            range,
            any,
            privateAddresses,
        };
        Kind kind = Kind::any;
        Range range;
        /// Ports covered, both included; a rule without a port covers 0 to 65535.
        std::uint16_t firstPort = 0;
        std::uint16_t lastPort = 65535;
        /// The text the operator wrote, for the refusal.
        std::string text;
    };

    /// The rule the text spells; `option` names it in the refusal of a malformed one.
    static Rule parse(std::string_view text, std::string_view option);
    /// The range of `prefix` leading bits of the address high:low (a mapped
    /// IPv4 address for v4, whose prefix counts from the IPv4 part).
    static Range network(std::uint64_t high, std::uint64_t low, unsigned prefix, bool v4);
    static Key keyOf(const asio::ip::address& address);
    static asio::ip::address addressOf(const Key& key);
    /// The IPv4 addresses an IPv6 address carries, as keys: none, one, or for
    /// the local-use NAT64 prefix one at each place it may sit.
    struct Carried
    {
        std::array<Key, 4> keys;
        std::size_t count = 0;
    };
    static Carried carriedOf(const Key& key);
    bool covers(const Rule& rule, const Key& key, std::uint16_t port) const;
    bool isPrivate(const Key& key) const;

    std::vector<Rule> allowRules;
    std::vector<Rule> denyRules;
    /// The host's own addresses, which `private` covers one by one; none
    /// until set. Shared by the copies, so a reload's copy follows too.
    std::shared_ptr<const HostAddresses> ownAddresses;
};
