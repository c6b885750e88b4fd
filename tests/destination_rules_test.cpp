// Which destinations the operator's --allow-destination and
// --deny-destination rules let clients reach, and how malformed rules are
// refused.
#include "common/StartupError.hpp"
#include "policy/DestinationRules.hpp"
#include "policy/HostAddresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Turns a literal into an address for the tables below. make_address throws on text it cannot
// parse, so a mistyped address ends the test with an exception rather than passing as some other
// address.
asio::ip::address ip(const char* text)
{
    return asio::ip::make_address(text);
}

/// The StartupError text of a deny rule, or "" when it was accepted.
std::string denyRefusal(std::string_view text)
{
    // A new set for each call, so the text returned can only come from this one rule and nothing
    // carries over between the malformed cases.
    DestinationRules rules;
    try
    {
        // Only a StartupError becomes a return value. An exception of another type passes through
        // to the calling test and fails it, so a rule refused in the wrong way is not mistaken for
        // a proper refusal.
        rules.deny(text);
        return "";
    }
    catch (const StartupError& e)
    {
        return e.what();
    }
}

/// A destination and whether a set of rules lets it through.
struct Destination
{
    const char* address;
    // Port 0 is a valid value here even though no rule can name it: the tables use it to show that
    // a rule without a port covers every port, while "*:1-65535" leaves 0 out.
    std::uint16_t port;
    // True expects refusal() to return nullopt; false expects the refusal text that the calling
    // test supplies.
    bool reached;
};

// Checks every case against one set of rules. All refused cases in a call share the text
// refusedBy, so destinations refused for different reasons need separate calls, as in
// DenyWinsOverAllow.
void expectDestinations(const DestinationRules& rules, std::initializer_list<Destination> cases,
                        const char* refusedBy)
{
    for (const auto& c : cases)
    {
        // The checks below are non-fatal and run in a loop on one source line, so this trace is
        // what tells which address and port failed.
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
        const auto refusal = rules.refusal(ip(c.address), c.port);
        if (c.reached)
            EXPECT_EQ(refusal, std::nullopt);
        else
            EXPECT_EQ(refusal, std::optional<std::string>(refusedBy));
    }
}
} // namespace

TEST(DestinationRules, NoRuleReachesEverything)
{
    DestinationRules rules;
    EXPECT_TRUE(rules.empty());
    // With every case expected to be reached, the empty refusal text is never compared. The ports
    // take in both ends of the range, 0 and 65535.
    expectDestinations(rules, {{"127.0.0.1", 22, true}, {"::1", 0, true}, {"8.8.8.8", 65535, true}}, "");
    // Own addresses alone are no rule.
    rules.setOwnAddresses({ip("192.0.2.1")});
    EXPECT_TRUE(rules.empty());
    // The host's own address stays reachable here because own addresses take effect through
    // `private`, and no such rule has been given.
    EXPECT_EQ(rules.refusal(ip("192.0.2.1"), 80), std::nullopt);
}

TEST(DestinationRules, AnyRuleMakesTheSetNonEmpty)
{
    // One set gets only an allow rule and the other only a deny rule, so each kind has to make its
    // set non-empty by itself.
    DestinationRules allowing;
    allowing.allow("*");
    EXPECT_FALSE(allowing.empty());
    DestinationRules denying;
    denying.deny("private");
    EXPECT_FALSE(denying.empty());
}

TEST(DestinationRules, WellFormedRulesCoverWhatTheySay)
{
    struct
    {
        const char* rule;
        std::vector<Destination> destinations;
    } cases[] = {
        {"10.0.0.0/8", {{"10.0.0.0", 1, false}, {"10.255.255.255", 65535, false}, {"11.0.0.0", 80, true},
                        {"9.255.255.255", 80, true}, {"10.1.2.3", 0, false}}},
        // A single address is a /32; host bits beyond the prefix are masked.
        {"192.168.1.7", {{"192.168.1.7", 80, false}, {"192.168.1.8", 80, true}}},
        {"10.1.2.3/8", {{"10.200.0.1", 80, false}, {"11.1.2.3", 80, true}}},
        {"1.2.3.4/0", {{"8.8.8.8", 80, false}, {"2001:db8::1", 80, true}}},
        {"10.0.0.0/8:443", {{"10.1.1.1", 443, false}, {"10.1.1.1", 442, true}, {"10.1.1.1", 444, true},
                            {"11.1.1.1", 443, true}}},
        {"10.0.0.0/8:1-1024", {{"10.1.1.1", 1, false}, {"10.1.1.1", 1024, false}, {"10.1.1.1", 1025, true},
                               {"10.1.1.1", 0, true}}},
        {"1.2.3.4:25", {{"1.2.3.4", 25, false}, {"1.2.3.4", 26, true}, {"1.2.3.5", 25, true}}},
        {"2001:db8::/32", {{"2001:db8:ffff::1", 80, false}, {"2001:db9::", 80, true}}},
        {"::1", {{"::1", 80, false}, {"::2", 80, true}, {"127.0.0.1", 80, true}}},
        {"[2001:db8::]/32:443", {{"2001:db8::5", 443, false}, {"2001:db8::5", 80, true}}},
        {"[::1]:22", {{"::1", 22, false}, {"::1", 23, true}}},
        {"[::1]", {{"::1", 9, false}}},
        {"[2001:db8::1]/64", {{"2001:db8::ffff", 9, false}, {"2001:db8:0:1::", 9, true}}},
        {"2001:db8:ffff::1/32", {{"2001:db8::1", 9, false}, {"2001:db9::1", 9, true}}},
        // Two colons or more without brackets: an IPv6 address, never a port.
        {"2001:db8::1:443", {{"2001:db8::1:443", 80, false}, {"2001:db8::1", 443, true}}},
        {"*", {{"8.8.8.8", 0, false}, {"2001:db8::1", 65535, false}}},
        {"*:25", {{"8.8.8.8", 25, false}, {"::1", 25, false}, {"8.8.8.8", 24, true}}},
        {"*:6660-6669", {{"1.1.1.1", 6659, true}, {"1.1.1.1", 6660, false}, {"1.1.1.1", 6669, false},
                         {"1.1.1.1", 6670, true}}},
        {"*:1-65535", {{"1.1.1.1", 1, false}, {"1.1.1.1", 65535, false}, {"1.1.1.1", 0, true}}},
        {"*:65535", {{"1.1.1.1", 65535, false}, {"1.1.1.1", 65534, true}}},
        {"private:22", {{"10.0.0.1", 22, false}, {"10.0.0.1", 23, true}, {"8.8.8.8", 22, true}}},
        // IPv4 written in its mapped IPv6 form is an IPv4 range.
        {"::ffff:10.0.0.0/104", {{"10.9.9.9", 80, false}, {"::ffff:10.9.9.9", 80, false},
                                 {"11.0.0.0", 80, true}}},
        // An IPv4 rule covers the mapped form of its addresses, and an IPv6
        // range outside the mapped block leaves IPv4 alone.
        {"8.8.8.0/24", {{"::ffff:8.8.8.8", 80, false}, {"::ffff:8.8.9.8", 80, true}}},
        {"::/0", {{"2001:db8::1", 80, false}, {"::1", 80, false}, {"8.8.8.8", 80, true},
                  {"::ffff:8.8.8.8", 80, true}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rule);
        DestinationRules rules;
        // A rule that should parse but throws ends the whole test here, since checking
        // destinations against a set without its rule would only give misleading failures.
        ASSERT_NO_THROW(rules.deny(c.rule));
        for (const auto& d : c.destinations)
        {
            SCOPED_TRACE(std::string(d.address) + " port " + std::to_string(d.port));
            const auto refusal = rules.refusal(ip(d.address), d.port);
            if (d.reached)
                EXPECT_EQ(refusal, std::nullopt);
            else
                EXPECT_EQ(refusal, std::optional<std::string>("deny " + std::string(c.rule)));
        }
    }
}

TEST(DestinationRules, MalformedRulesAreRefusedWithTheReason)
{
    struct
    {
        // A std::string rather than a pointer, because the rule is joined with other text to build
        // the trace and the expected message.
        std::string rule;
        // The start of the reason, not all of it. "not an IP address", for one, is followed in the
        // full message by the list of accepted forms, which RefusalsNameTheOptionAndTheWholeValue
        // checks word for word.
        std::string why;
    } cases[] = {
        {"", "the rule is empty"},
        {"10.0.0.0/33", "the prefix length must be 0 to 32 for IPv4"},
        {"10.0.0.0/-1", "the prefix length must be 0 to 32 for IPv4"},
        {"10.0.0.0/", "the prefix length must be 0 to 32 for IPv4"},
        {"10.0.0.0/8x", "the prefix length must be 0 to 32 for IPv4"},
        {"10.0.0.0/99999999999", "the prefix length must be 0 to 32 for IPv4"},
        {"2001:db8::/129", "the prefix length must be 0 to 128 for IPv6"},
        {"[2001:db8::]/129:443", "the prefix length must be 0 to 128 for IPv6"},
        {"1.2.3.4:0", "the port must be a number from 1 to 65535"},
        {"1.2.3.4:65536", "the port must be a number from 1 to 65535"},
        {"1.2.3.4:", "the port must be a number from 1 to 65535"},
        {"1.2.3.4:http", "the port must be a number from 1 to 65535"},
        {"[::1]:0", "the port must be a number from 1 to 65535"},
        {"private:0", "the port must be a number from 1 to 65535"},
        {"*:+25", "the port must be a number from 1 to 65535"},
        {"*:20-10", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"*:0-10", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"*:1-65536", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"*:1-", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"*:-5", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"*:1-2-3", "a port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535"},
        {"2001:db8::/32:443", "an IPv6 address with a port must be written in brackets"},
        {"1:2:3:4:5:6:7:8:443", "not an IP address (an IPv6 address with a port must be written in brackets"},
        {"[::1", "bad bracketed address"},
        {"[::1]22", "bad bracketed address"},
        {"[1.2.3.4]:22", "only an IPv6 address goes in brackets"},
        {"fe80::1%eth0", "an address with a zone (%) cannot be matched"},
        {"*/8", "'*' takes no prefix length"},
        {"private/8", "'private' takes no prefix length"},
        {"example.com", "not an IP address"},
        {"example.com:443", "not an IP address"},
        {"10.0.0", "not an IP address"},
        {"256.0.0.1", "not an IP address"},
        {" 10.0.0.1", "not an IP address"},
        {"Private", "not an IP address"},
        {"[*]:25", "not an IP address"},
        {"[]", "not an IP address"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("'" + c.rule + "'");
        // An accepted rule gives "", which fails both checks below, so a malformed rule that slips
        // through is reported without a separate test for it.
        const std::string text = denyRefusal(c.rule);
        EXPECT_TRUE(text.starts_with("--deny-destination '" + c.rule + "': " + c.why)) << text;
        EXPECT_TRUE(text.ends_with(" (see tlsocks --help)")) << text;
    }
}

TEST(DestinationRules, RefusalsNameTheOptionAndTheWholeValue)
{
    // Declared outside the try block so that the set can still be inspected after allow() has
    // thrown; the last check needs it to be empty.
    DestinationRules rules;
    try
    {
        rules.allow("10.0.0.0/33:443");
        // Reached only if allow() returned normally. FAIL records the failure and leaves the test
        // at once.
        FAIL() << "accepted";
    }
    catch (const StartupError& e)
    {
        // Compares the complete message, and through allow(), so the option name must follow the
        // kind of rule: --allow-destination here, --deny-destination in the check after it.
        EXPECT_STREQ(e.what(), "--allow-destination '10.0.0.0/33:443': the prefix length must be 0 to 32 "
                               "for IPv4 (see tlsocks --help)");
    }
    EXPECT_EQ(denyRefusal("nonsense"),
              "--deny-destination 'nonsense': not an IP address, expected ADDRESS[/PREFIX][:PORT[-PORT]], "
              "*[:PORT[-PORT]] or private[:PORT[-PORT]] (see tlsocks --help)");
    // A refused rule leaves the set as it was.
    EXPECT_TRUE(rules.empty());
}

TEST(DestinationRules, PrivateCoversLocalAndNonPublicRanges)
{
    DestinationRules rules;
    rules.deny("private");
    rules.setOwnAddresses({ip("203.0.113.9"), ip("2001:db8:1::9")});
    expectDestinations(rules,
                       {
                           {"127.0.0.1", 80, false},
                           {"127.255.0.1", 80, false},
                           {"::1", 80, false},
                           {"::ffff:127.0.0.1", 80, false},
                           // every IPv4 range in its mapped form, as an IPv6 request carries it
                           {"::ffff:10.0.0.1", 80, false},
                           {"::ffff:172.16.0.1", 80, false},
                           {"::ffff:192.168.1.1", 80, false},
                           {"::ffff:169.254.169.254", 80, false},
                           {"::ffff:100.64.0.1", 80, false},
                           {"fe80::abcd:0:0:1", 80, false},
                           {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80, false},
                           {"10.1.2.3", 80, false},
                           {"172.16.0.1", 80, false},
                           {"172.31.0.1", 80, false},
                           {"192.168.0.1", 80, false},
                           {"169.254.1.1", 80, false},
                           {"100.64.0.1", 80, false},
                           {"100.127.255.255", 80, false},
                           {"fc00::1", 80, false},
                           {"fdff::1", 80, false},
                           {"fe80::1", 80, false},
                           {"febf::1", 80, false},
                           {"0.0.0.0", 80, false},
                           {"0.1.2.3", 80, false},
                           {"::", 80, false},
                           {"::ffff:0.0.0.0", 80, false},
                           {"203.0.113.9", 80, false},
                           {"::ffff:203.0.113.9", 80, false},
                           {"2001:db8:1::9", 80, false},
                           {"8.8.8.8", 80, true},
                           {"172.15.255.255", 80, true},
                           {"172.32.0.1", 80, true},
                           {"100.63.255.255", 80, true},
                           {"100.128.0.1", 80, true},
                           {"169.253.1.1", 80, true},
                           {"192.169.0.1", 80, true},
                           {"1.0.0.0", 80, true},
                           {"128.0.0.1", 80, true},
                           {"2001:db8::1", 80, true},
                           {"::ffff:8.8.8.8", 80, true},
                           {"::ffff:172.32.0.1", 80, true},
                           {"2001:db8:1::8", 80, true},
                           {"203.0.113.8", 80, true},
                           {"fbff::1", 80, true},
                           // multicast and broadcast reach the link and this host's
                           // wildcard-bound services; the rest is never routed publicly
                           {"224.0.0.1", 80, false},
                           {"239.255.255.250", 80, false},
                           {"::ffff:224.0.0.1", 80, false},
                           {"255.255.255.255", 80, false},
                           {"240.0.0.1", 80, false},
                           {"ff02::1", 80, false},
                           {"ff01::1", 80, false},
                           {"ff0e::1", 80, false},
                           {"192.0.0.9", 80, false},
                           {"198.18.0.1", 80, false},
                           {"198.19.255.255", 80, false},
                           {"2001:2::1", 80, false},
                           {"fec0::1", 80, false},
                           {"5f00::1", 80, false},
                           {"223.255.255.255", 80, true},
                           {"192.0.1.255", 80, true},
                           {"198.17.255.255", 80, true},
                           {"198.20.0.0", 80, true},
                           {"fe7f::1", 80, true},
                           {"2001:3::1", 80, true},
                           {"5eff::1", 80, true},
                           // documentation blocks lead nowhere but where a network
                           // puts them; a rule of the operator's names them
                           {"192.0.2.1", 80, true},
                           {"2001:db8::5", 80, true},
                           {"::1:0:0:2", 80, true},
                       },
                       "deny private");
}

TEST(DestinationRules, OwnAddressesAreReplacedNotAdded)
{
    DestinationRules rules;
    rules.deny("private");
    rules.setOwnAddresses({ip("203.0.113.9")});
    EXPECT_EQ(rules.refusal(ip("203.0.113.9"), 80), "deny private");
    rules.setOwnAddresses({ip("203.0.113.10")});
    EXPECT_EQ(rules.refusal(ip("203.0.113.9"), 80), std::nullopt);
    EXPECT_EQ(rules.refusal(ip("203.0.113.10"), 80), "deny private");
}

TEST(DestinationRules, DenyWinsOverAllow)
{
    DestinationRules rules;
    rules.allow("*");
    rules.allow("10.0.0.0/8");
    rules.deny("10.1.0.0/16:443");
    rules.deny("private:22");
    expectDestinations(rules, {{"10.1.2.3", 443, false}, {"10.1.2.3", 80, true}, {"10.2.0.1", 443, true},
                               {"8.8.8.8", 443, true}},
                       "deny 10.1.0.0/16:443");
    // A separate call because this refusal names a different rule. Port 23 on the same address
    // shows that the port limits `private` as it limits a written range.
    expectDestinations(rules, {{"192.168.0.1", 22, false}, {"192.168.0.1", 23, true}}, "deny private:22");
}

TEST(DestinationRules, FirstMatchingDenyRuleIsNamed)
{
    DestinationRules rules;
    rules.deny("10.0.0.0/8");
    rules.deny("private");
    EXPECT_EQ(rules.refusal(ip("10.0.0.1"), 80), "deny 10.0.0.0/8");
    EXPECT_EQ(rules.refusal(ip("127.0.0.1"), 80), "deny private");
}

TEST(DestinationRules, AllowRulesAloneReachOnlyWhatTheyCover)
{
    DestinationRules rules;
    rules.allow("192.0.2.0/24:443");
    rules.allow("[2001:db8::]/32");
    rules.allow("*:53");
    expectDestinations(rules,
                       {
                           {"192.0.2.1", 443, true},
                           {"192.0.2.1", 80, false},
                           {"198.51.100.1", 443, false},
                           {"2001:db8::1", 80, true},
                           {"2001:db9::1", 80, false},
                           {"8.8.8.8", 53, true},
                           {"127.0.0.1", 22, false},
                       },
                       "no allow rule");
}

TEST(DestinationRules, CopiesKeepTheirRules)
{
    DestinationRules original;
    original.deny("private");
    original.setOwnAddresses({ip("203.0.113.9")});
    const DestinationRules copy = original;
    original.setOwnAddresses({});
    EXPECT_EQ(copy.refusal(ip("203.0.113.9"), 80), "deny private");
    EXPECT_EQ(copy.refusal(ip("10.0.0.1"), 80), "deny private");
    EXPECT_EQ(original.refusal(ip("203.0.113.9"), 80), std::nullopt);
}

TEST(DestinationRules, HostAddressesIncludeLoopbackAndTheListenAddress)
{
    const auto any = HostAddresses::list(asio::ip::address_v4::any());
    EXPECT_NE(std::find(any.begin(), any.end(), ip("127.0.0.1")), any.end());
    EXPECT_EQ(std::find(any.begin(), any.end(), ip("0.0.0.0")), any.end());
    EXPECT_EQ(std::count(any.begin(), any.end(), ip("127.0.0.1")), 1);
    // A listening address the interfaces do not list is added once.
    const auto withListen = HostAddresses::list(ip("127.0.0.2"));
    EXPECT_EQ(std::count(withListen.begin(), withListen.end(), ip("127.0.0.2")), 1);
    // Adding the listening address must neither replace nor repeat what the interfaces already
    // gave.
    EXPECT_EQ(std::count(withListen.begin(), withListen.end(), ip("127.0.0.1")), 1);
}

TEST(DestinationRules, CarriedIPv4AddressesAreJudgedByDenyRules)
{
    // Each set of rules, then what it answers for each destination
    // (nullptr: reached).
    struct Case
    {
        const char* address;
        // The exact text expected, so the table also fixes which rule is named when a carried
        // address is refused.
        const char* refusal;
    };
    struct
    {
        // Must not be empty, because the trace in the loop reads its first entry. The rules are
        // added in this order, and the first match is the one named.
        std::vector<const char*> deny;
        std::vector<const char*> allow;
        std::vector<Case> cases;
    } sets[] = {
        {{"198.51.100.0/24", "private"},
         {},
         {
             // NAT64, well-known prefix: the last 32 bits.
             {"64:ff9b::10.0.0.5", "deny private"},
             {"64:ff9b::127.0.0.1", "deny private"},
             {"64:ff9b::192.168.1.1", "deny private"},
             {"64:ff9b::169.254.169.254", "deny private"},
             {"64:ff9b::100.64.0.1", "deny private"},
             {"64:ff9b::0.0.0.0", "deny private"},
             {"64:ff9b::203.0.113.9", "deny private"}, // the host's own, through the gateway
             {"64:ff9b::198.51.100.7", "deny 198.51.100.0/24"},
             {"64:ff9b::8.8.8.8", nullptr},
             {"64:ff9b::1:0:a00:5", nullptr}, // outside the /96
             {"64:ff9a::a00:5", nullptr},
             // NAT64, local-use prefix: private whatever its length.
             {"64:ff9b:1::8.8.8.8", "deny private"},
             {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "deny private"},
             {"64:ff9b:2::a00:5", nullptr},
             // 6to4: bits 16 to 47.
             {"2002:a00:5::1", "deny private"},
             {"2002:7f00:1::", "deny private"},
             {"2002:c0a8:101:1::1", "deny private"},
             {"2002:cb00:7109::1", "deny private"},
             {"2002:c633:6407::1", "deny 198.51.100.0/24"},
             {"2002:808:808::1", nullptr},
             {"2003:a00:5::1", nullptr},
             // IPv4-compatible: the last 32 bits, but for :: and ::1.
             {"::10.0.0.5", "deny private"},
             {"::203.0.113.9", "deny private"},
             {"::198.51.100.7", "deny 198.51.100.0/24"},
             {"::2", "deny private"}, // 0.0.0.2, "this network"
             {"::8.8.8.8", nullptr},
             {"::1", "deny private"},
             {"::", "deny private"},
             // The forms as IPv4 itself, for comparison.
             {"10.0.0.5", "deny private"},
             {"::ffff:198.51.100.7", "deny 198.51.100.0/24"},
             {"8.8.8.8", nullptr},
         }},
        // Without `private`, an IPv4 range still finds its addresses in the
        // local-use prefix at each place a /48, /56, /64 or /96 prefix puts them.
        {{"198.51.100.0/24"},
         {},
         {
             {"64:ff9b:1::198.51.100.7", "deny 198.51.100.0/24"},  // a /96 prefix
             {"64:ff9b:1:0:c6:3364:700:0", "deny 198.51.100.0/24"}, // a /64 prefix
             {"64:ff9b:1:c6:33:6407::", "deny 198.51.100.0/24"},    // a /56 prefix
             {"64:ff9b:1:c633:64:700::", "deny 198.51.100.0/24"},   // a /48 prefix
             {"64:ff9b:1::8.8.8.8", nullptr},
             // 198.51.100.7 run on through bits 64 to 71, which no prefix
             // length uses for the IPv4 address.
             {"64:ff9b:1:c633:6407::", nullptr},
         }},
        // An IPv6 range the operator wrote matches the IPv6 form, and no
        // IPv4 address.
        {{"64:ff9b::/96"},
         {},
         {
             {"64:ff9b::8.8.8.8", "deny 64:ff9b::/96"},
             {"8.8.8.8", nullptr},
             {"2002:808:808::1", nullptr},
         }},
        // Allow rules match as written: a carried address lets nothing more
        // through, while a deny rule still refuses through it.
        {{"private"},
         {"10.0.0.0/8", "8.8.8.8", "64:ff9b::/96"},
         {
             {"10.0.0.5", "deny private"},
             {"8.8.8.8", nullptr},
             {"64:ff9b::8.8.8.8", nullptr},
             {"64:ff9b::10.0.0.5", "deny private"},
             {"2002:808:808::1", "no allow rule"},
             {"::8.8.8.8", "no allow rule"},
         }},
    };
    for (const auto& set : sets)
    {
        DestinationRules rules;
        // A rule that fails to parse throws out of the test here, so no set is judged with some of
        // its rules missing.
        for (const char* rule : set.deny)
            rules.deny(rule);
        for (const char* rule : set.allow)
            rules.allow(rule);
        // Given to every set, but it shows only in those with a `private` rule; the sets built
        // from plain ranges must not be affected by it.
        rules.setOwnAddresses({ip("203.0.113.9")});
        for (const auto& c : set.cases)
        {
            SCOPED_TRACE(std::string(set.deny.front()) + " / " + c.address);
            // None of these rules limits the port, so 443 is arbitrary and the outcome depends on
            // the address alone.
            const auto refusal = rules.refusal(ip(c.address), 443);
            // The null pointer has to be handled apart, since a std::string cannot be built from
            // it.
            if (c.refusal == nullptr)
                EXPECT_EQ(refusal, std::nullopt);
            else
                EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
        }
    }
}

namespace
{
/// What the child of OwnAddressesAreJudgedAsTheyAreAtEachCheck ends with.
enum ChildExit : int
{
    // The exit status is the only thing the parent learns from the child. It carries check
    // numbers, these values and 100 for an exception, so the special codes must stay clear of the
    // numbers the checks can reach.
    passed = 0,
    noNamespace = 77,
    noIpTool = 78,
};

/// Runs in a network namespace of its own, so the host is never touched:
/// rules made before an address exists must refuse it once it does, and
/// reach it again once it is gone. Returns the exit status: a ChildExit,
/// or the number of the first check that failed (1 to 11).
int judgeAddressesAddedLater()
{
    // Moves only the calling process into a new, empty network namespace, which is why this runs
    // in a forked child. The call can be refused even to root, for instance in a container without
    // the needed capability, and the test is then skipped rather than failed.
    if (unshare(CLONE_NEWNET) != 0)
        return noNamespace;
    // A new namespace starts with its loopback interface down. As the first use of `ip`, this is
    // also where a machine without the tool is noticed.
    if (std::system("ip link set lo up") != 0)
        return noIpTool;
    DestinationRules rules;
    rules.deny("private");
    // Called before any of the test addresses exist and never repeated, so each later change in
    // the answers has to come from following the host, not from a new list handed in.
    rules.followOwnAddresses(asio::ip::address_v4::any());
    // A reload copies the rules; the copy must follow the host as well.
    const DestinationRules copy = rules;
    // Folds the optional into one string, with "reached" for no refusal, so every check below is a
    // plain comparison. The first parameter picks the original rules or the copy.
    auto refusedBy = [&](const DestinationRules& which, const char* address) {
        return which.refusal(ip(address), 80).value_or("reached");
    };
    int step = 0;
    // Numbers the checks in the order they run and ends the child at the first failure, with that
    // number as its exit status. Inserting a check shifts the numbers after it. _exit skips the
    // exit handlers and static destructors inherited from the test program.
    auto check = [&](bool ok) {
        ++step;
        if (!ok)
        {
            std::fprintf(stderr, "check %d failed\n", step);
            std::fflush(stderr);
            _exit(step);
        }
    };
    // The starting point: both addresses must be reachable first, or the refusals further down
    // would prove nothing about the change.
    check(refusedBy(rules, "203.0.113.9") == "reached");
    check(refusedBy(rules, "2001:db8:5::9") == "reached");
    if (std::system("ip addr add 203.0.113.9/32 dev lo && ip -6 addr add 2001:db8:5::9/128 dev lo") != 0)
        return noIpTool;
    check(refusedBy(rules, "203.0.113.9") == "deny private");
    // The copy was made before the address was added. A copy holding only a snapshot of the host's
    // addresses would still answer "reached" here.
    check(refusedBy(copy, "203.0.113.9") == "deny private");
    check(refusedBy(rules, "::ffff:203.0.113.9") == "deny private");
    // The followed addresses must also be found inside an IPv6 form that carries them, just as
    // those set through setOwnAddresses are in the table above.
    check(refusedBy(rules, "64:ff9b::203.0.113.9") == "deny private");
    check(refusedBy(rules, "2001:db8:5::9") == "deny private");
    check(refusedBy(copy, "2001:db8:5::9") == "deny private");
    check(refusedBy(rules, "203.0.113.10") == "reached");
    // A network's broadcast address reaches this host and its neighbours:
    // the one configured and the one the mask gives. (Not on lo, which
    // takes a whole network it is given as its own.)
    check(refusedBy(rules, "198.51.100.255") == "reached");
    if (std::system("ip link add tlsocks0 type veth peer name tlsocks1 && "
                    "ip addr add 198.51.100.7/24 brd 198.51.100.254 dev tlsocks0") != 0)
        return noIpTool;
    check(refusedBy(rules, "198.51.100.254") == "deny private");
    check(refusedBy(rules, "198.51.100.255") == "deny private");
    // An ordinary neighbour in the same /24. It must stay reachable, so having an address in a
    // network does not make the whole network count as the host's own.
    check(refusedBy(rules, "198.51.100.6") == "reached");
    if (std::system("ip addr add 198.51.100.128/31 dev tlsocks0") != 0)
        return noIpTool;
    check(refusedBy(rules, "198.51.100.129") == "reached"); // a /31 has no broadcast address
    if (std::system("ip addr del 203.0.113.9/32 dev lo") != 0)
        return noIpTool;
    // Following works in both directions: the removed address is free again, while the IPv6
    // address still present stays refused, so removing one does not clear the rest.
    check(refusedBy(rules, "203.0.113.9") == "reached");
    check(refusedBy(rules, "2001:db8:5::9") == "deny private");
    return passed;
}
} // namespace

TEST(DestinationRules, OwnAddressesAreJudgedAsTheyAreAtEachCheck)
{
    // Checked before the fork, so an ordinary user sees a skipped test with its reason and no
    // child is started.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    // fork copies any text still waiting in the stdio buffers. Emptying them first keeps earlier
    // test output from being printed a second time by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // Nothing may leave the child but its exit status: an exception
        // would run the rest of the suite a second time.
        int code = 100;
        // The starting value 100 survives only when an exception cuts the call short; otherwise it
        // is overwritten by what the function returns. A failed check does not come back here at
        // all, as it leaves through _exit.
        try
        {
            code = judgeAddressesAddedLater();
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "%s\n", e.what());
        }
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself, so this must come before
    // the WEXITSTATUS tests. After a crash it names the signal instead.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    // The two skip codes are sorted out before the final comparison, which would otherwise report
    // an unsuitable environment as a failed check.
    if (WEXITSTATUS(status) == noNamespace)
        GTEST_SKIP() << "unshare(CLONE_NEWNET) refused";
    if (WEXITSTATUS(status) == noIpTool)
        GTEST_SKIP() << "ip (iproute2) could not set up the namespace";
    // On a mismatch the value printed is the number of the failed check, and the child has already
    // written the same number to stderr.
    EXPECT_EQ(WEXITSTATUS(status), passed) << "that check failed (100: an exception)";
}
