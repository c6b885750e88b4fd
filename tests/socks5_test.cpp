// Decisions and encodings of the SOCKS5 messages, byte for byte, the
// server's dialogue that reads and answers them, the client's half, and the
// UDP datagrams' header and framing.
#include "socks5/ClientSide.hpp"
#include "socks5/Datagram.hpp"
#include "socks5/ServerDialogue.hpp"
#include "socks5/Socks5.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

using namespace socks5;

namespace
{
using Greeting = std::array<std::uint8_t, 3>;

// One row of the decision table: the three opening bytes, the two settings in force, and the
// decision they must give.
struct GreetingCase
{
    // Version, number of methods, first method. With a count of one this is the whole greeting;
    // with a larger count the remaining methods are still unread when the decision is taken.
    Greeting greeting;
    bool allowNoAuth;
    // When false, a count other than one is refused even if the first method would do: 05 02 02 is
    // refused with both settings off.
    bool acceptMethodLists;
    GreetingDecision expected;
};

// The rows vary one byte or one setting at a time around 05 01 02 and 05 01 00. User/password
// needs neither setting, while method 0 is accepted only with allowNoAuth. A count of zero is
// refused with or without method lists, and a wrong version is refused whatever follows it.
const GreetingCase greetingCases[] = {
    {{0x05, 0x01, 0x02}, false, false, GreetingDecision::userPassword},
    {{0x05, 0x01, 0x02}, true, false, GreetingDecision::userPassword},
    {{0x05, 0x01, 0x00}, true, false, GreetingDecision::noAuth},
    {{0x05, 0x01, 0x00}, false, false, GreetingDecision::refuse},
    {{0x05, 0x01, 0x01}, true, false, GreetingDecision::refuse},
    {{0x05, 0x01, 0x03}, true, false, GreetingDecision::refuse},
    {{0x05, 0x01, 0xFF}, true, false, GreetingDecision::refuse},
    {{0x05, 0x02, 0x00}, true, false, GreetingDecision::refuse},
    {{0x05, 0x02, 0x02}, false, false, GreetingDecision::refuse},
    {{0x05, 0x00, 0x02}, false, false, GreetingDecision::refuse},
    {{0x04, 0x01, 0x02}, false, false, GreetingDecision::refuse},
    // with method lists accepted, only lists (two methods or more) change
    {{0x05, 0x02, 0x00}, false, true, GreetingDecision::readMoreMethods},
    {{0x05, 0xFF, 0x00}, false, true, GreetingDecision::readMoreMethods},
    {{0x05, 0x00, 0x02}, false, true, GreetingDecision::refuse},
    {{0x05, 0x01, 0x00}, false, true, GreetingDecision::refuse},
    {{0x04, 0x02, 0x02}, false, true, GreetingDecision::refuse},
};
} // namespace

TEST(Socks5Greeting, DecisionTable)
{
    // The bytes go to the failure message through int(), because a std::uint8_t would be printed
    // as a character.
    for (const auto& c : greetingCases)
    {
        EXPECT_EQ(decideGreeting(c.greeting, c.allowNoAuth, c.acceptMethodLists), c.expected)
            << "greeting " << int(c.greeting[0]) << " " << int(c.greeting[1]) << " "
            << int(c.greeting[2]) << " allowNoAuth=" << c.allowNoAuth
            << " lists=" << c.acceptMethodLists;
    }
}

// Covers the second half of the choice, made once a whole method list is at hand. Only the methods
// are passed in, without the version and the count.
TEST(Socks5Greeting, MethodListPrefersUserPassword)
{
    // Method 0 stands first and is allowed here, yet user/password must win, so the order in the
    // client's list does not decide.
    const std::vector<std::uint8_t> curlWithCredentials{0x00, 0x02};
    const std::vector<std::uint8_t> gssapiAndNoAuth{0x00, 0x01};
    EXPECT_EQ(decideMethodList(curlWithCredentials, true), GreetingDecision::userPassword);
    EXPECT_EQ(decideMethodList(gssapiAndNoAuth, true), GreetingDecision::noAuth);
    // The same list that gave noAuth is refused once the setting is off, since method 1 is no
    // substitute for it.
    EXPECT_EQ(decideMethodList(gssapiAndNoAuth, false), GreetingDecision::refuse);
    EXPECT_EQ(decideMethodList(std::vector<std::uint8_t>{0x01, 0x03, 0xFF}, true),
              GreetingDecision::refuse);
}

// A login is checked by building the complete message the right client would send and comparing
// all received bytes with it, so version, both lengths, name and password are covered by one
// comparison.
TEST(Socks5Login, RequestIsBuiltWholeAndComparedWhole)
{
    auto expected = buildLoginRequest("bob", "pw");
    EXPECT_EQ(expected, (std::vector<std::uint8_t>{0x01, 3, 'b', 'o', 'b', 2, 'p', 'w'}));

    auto longest = buildLoginRequest(std::string(255, 'u'), std::string(255, 'p'));
    // The longest case is 1 version byte, two length bytes and two fields of 255: 1 + 1 + 255 + 1
    // + 255 = 513. The assertion stops the test before the indexed reads below if the message is
    // shorter.
    ASSERT_EQ(longest.size(), 513u);
    EXPECT_EQ(longest[1], 255);
    // The password's length follows the name, at 2 + 255 = 257.
    EXPECT_EQ(longest[257], 255);

    struct
    {
        // What arrived from the client, possibly empty or of another length than the expected
        // message; such input must give false.
        std::vector<std::uint8_t> received;
        bool matches;
    } cases[] = {
        {{0x01, 3, 'b', 'o', 'b', 2, 'p', 'w'}, true},
        {{0x01, 3, 'b', 'o', 'b', 2, 'p', 'x'}, false}, // same length, wrong password
        {{0x01, 3, 'B', 'o', 'b', 2, 'p', 'w'}, false}, // letter case matters
        {{0x05, 3, 'b', 'o', 'b', 2, 'p', 'w'}, false}, // version byte
        {{0x01, 3, 'b', 'o', 'b', 2, 'p'}, false},      // shorter
        {{0x01, 3, 'b', 'o', 'b', 3, 'p', 'w', 'w'}, false}, // longer, same start
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loginMatches(expected, c.received), c.matches);
}

// The decision is made from five bytes: version, command, reserved byte, address type and the
// first byte of the address. That fifth byte is read early because for a name it is the length,
// which tells how much is still to come.
TEST(Socks5Request, HeadDecisionTable)
{
    struct
    {
        std::array<std::uint8_t, 5> head;
        HeadDecision expected;
        // Defaults to off, so the rows that leave it out describe the server without IPv6
        // requests.
        bool acceptIpv6 = false;
    } cases[] = {
        {{0x05, 0x01, 0x00, 0x03, 0x0B}, HeadDecision::domainName},
        {{0x05, 0x01, 0x00, 0x01, 0x7F}, HeadDecision::ipv4},
        {{0x05, 0x01, 0x00, 0x04, 0x00}, HeadDecision::unsupported},
        {{0x05, 0x01, 0x00, 0x00, 0x00}, HeadDecision::unsupported},
        {{0x05, 0x02, 0x00, 0x03, 0x0B}, HeadDecision::refuse}, // BIND
        {{0x05, 0x03, 0x00, 0x01, 0x7F}, HeadDecision::refuse}, // UDP ASSOCIATE
        {{0x04, 0x01, 0x00, 0x03, 0x0B}, HeadDecision::refuse}, // VER 4
        {{0x05, 0x01, 0x01, 0x03, 0x0B}, HeadDecision::refuse}, // RSV 1
        // with IPv6 requests accepted, only address type 4 changes
        {{0x05, 0x01, 0x00, 0x04, 0x20}, HeadDecision::ipv6, true},
        {{0x05, 0x01, 0x00, 0x01, 0x7F}, HeadDecision::ipv4, true},
        {{0x05, 0x01, 0x00, 0x03, 0x0B}, HeadDecision::domainName, true},
        {{0x05, 0x01, 0x00, 0x05, 0x00}, HeadDecision::unsupported, true},
        {{0x05, 0x02, 0x00, 0x04, 0x00}, HeadDecision::refuse, true}, // BIND
        {{0x05, 0x01, 0x01, 0x04, 0x00}, HeadDecision::refuse, true}, // RSV 1
    };
    // One pass checks both halves of the table. Version, command and reserved byte outrank the
    // address type: BIND with type 4 is refuse, not ipv6, even with the setting on.
    for (const auto& c : cases)
        EXPECT_EQ(decideRequestHead(c.head, c.acceptIpv6), c.expected)
            << int(c.head[1]) << " " << int(c.head[3]) << " acceptIpv6=" << c.acceptIpv6;
    // The refusal of address type 4 without the setting, and none with it.
    const std::array<std::uint8_t, 5> ipv6Head{0x05, 0x01, 0x00, 0x04, 0x00};
    EXPECT_EQ(headRefusal(ipv6Head), Reply::addressTypeNotSupported);
    // An empty optional means that the head gives no reason to refuse, so there is no reply code
    // to send.
    EXPECT_EQ(headRefusal(ipv6Head, true), std::nullopt);
}

// For a name, what remains after the head is the name itself and two port bytes. The size comes
// from the head's last byte, and the decoder takes everything before the final two bytes as the
// name.
TEST(Socks5Request, DomainTailDecoding)
{
    std::array<std::uint8_t, 5> head{0x05, 0x01, 0x00, 0x03, 0x0B};
    // 0x0B is 11 name bytes, plus 2 for the port.
    EXPECT_EQ(domainTailSize(head), 13u);
    head[4] = 0;
    EXPECT_EQ(domainTailSize(head), 2u);
    head[4] = 255;
    // 255 + 2 = 257 no longer fits in one byte, so the size must be computed in a wider type than
    // the length it comes from.
    EXPECT_EQ(domainTailSize(head), 257u);

    // Eleven name bytes, then 0x0050, which is port 80.
    std::vector<std::uint8_t> tail{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x00, 0x50};
    auto record = decodeDomainTail(tail);
    EXPECT_EQ(record.host, "example.com");
    EXPECT_EQ(record.port, 80);

    // With an empty name the tail is the port alone: 0x01BB is 443.
    auto empty = decodeDomainTail(std::vector<std::uint8_t>{0x01, 0xBB});
    EXPECT_EQ(empty.host, "");
    EXPECT_EQ(empty.port, 443); // first port byte is the most significant

    // Name bytes are taken as they come: no case folding, no checks.
    auto raw = decodeDomainTail(std::vector<std::uint8_t>{'A', 0x00, 0xFF, 0xFF, 0xFF});
    // The explicit length of 3 is needed: built from the literal alone, the string would end at
    // the zero byte and the comparison would miss the rest.
    EXPECT_EQ(raw.host, std::string("A\0\xFF", 3));
    EXPECT_EQ(raw.port, 65535);
}

// The first address byte was already consumed with the head and is passed separately, so the tail
// holds the other three and the port. The decoder returns the text form and also fills in the raw
// address, which the IPv4 reply is built from.
TEST(Socks5Request, Ipv4TailDecodingAndDottedText)
{
    Ipv4Bytes address{};
    std::array<std::uint8_t, 5> tail{0x00, 0x00, 0x01, 0x1F, 0x90};
    auto record = decodeIpv4Tail(0x7F, tail, address);
    EXPECT_EQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.port, 8080);
    EXPECT_EQ(address, (Ipv4Bytes{0x7F, 0x00, 0x00, 0x01}));

    EXPECT_EQ(dottedDecimal({192, 168, 0, 10}), "192.168.0.10");
    EXPECT_EQ(dottedDecimal({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(dottedDecimal({255, 255, 255, 255}), "255.255.255.255");
}

// Checks the text and the raw bytes of the same decoding, so a mistake in joining the head's byte
// to the tail shows in both.
TEST(Socks5Request, Ipv6TailDecodingAndCompressedText)
{
    // In 2001:db8:0:0:1:: there is a run of two zero groups and a run of three, and the three are
    // shortened. In fe80::abcd:0:0:1 the longer run comes first, so position does not decide. A
    // mapped IPv4 address keeps its dotted form.
    struct
    {
        Ipv6Bytes address;
        std::string text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{}, "::"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        // the longest run of zeros is the one left out; lower-case hex
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 1}, "fe80::abcd:0:0:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "::ffff:127.0.0.1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, "2001:db8:1:2:3:4:5:6"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The head holds the first address byte; the tail the other 15 and the port.
        std::array<std::uint8_t, ipv6TailSize> tail{};
        // Address bytes 1 to 15 land in tail[0] to tail[14], which leaves indexes 15 and 16 for
        // the port, 0x01BB or 443.
        std::copy(c.address.begin() + 1, c.address.end(), tail.begin());
        tail[15] = 0x01;
        tail[16] = 0xBB;
        Ipv6Bytes decoded{};
        auto record = decodeIpv6Tail(c.address[0], tail, decoded);
        EXPECT_EQ(record.host, c.text);
        EXPECT_EQ(record.port, 443);
        // The output must hold all 16 bytes, including the first one, which did not come from the
        // tail.
        EXPECT_EQ(decoded, c.address);
    }
}

// Success replies carry the destination of the request. Each form is version, status 0, reserved
// byte, address type, address and port, with a length byte ahead of a name.
TEST(Socks5Reply, EchoesTheRequestedDestination)
{
    EXPECT_EQ(buildDomainReply({"example.com", 80}),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x03, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l',
                                         'e', '.', 'c', 'o', 'm', 0x00, 0x50}));
    // An empty name still has its length byte, 0. The port 0x1234 has two different bytes, so a
    // swapped order would fail.
    EXPECT_EQ(buildDomainReply({"", 0x1234}),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x03, 0x00, 0x12, 0x34}));
    auto longest = buildDomainReply({std::string(255, 'n'), 1});
    // 5 bytes up to and including the length, 255 of name and 2 of port make 262.
    ASSERT_EQ(longest.size(), 262u);
    EXPECT_EQ(longest[4], 255);
    EXPECT_EQ(buildIpv4Reply({0x7F, 0x00, 0x00, 0x01}, 8080),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x1F, 0x90}));
    EXPECT_EQ(buildIpv6Reply({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01}, 8080),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0xFF, 0x01, 0x1F, 0x90}));
}

namespace
{
using Bytes = std::vector<std::uint8_t>;

/// Runs the dialogue over what a client sends, as the session drives it:
/// writes are taken as done, and a login is accepted when it is user/pass.
struct DialogueRun
{
    // What the client would have received, replies joined in order. For a connection that is
    // passed on, the bytes already taken from the client are added at the end.
    Bytes written;
    // The want the dialogue stopped at: a final one, or read when the input ran out in the middle
    // of a message.
    ServerDialogue::Want end;
    /// Bytes the dialogue left unread.
    std::size_t left;
    Step step;
};

// Drives one dialogue from start to end, offering at most `piece` bytes per feed. Each turn asks
// want() and performs just that action, so the dialogue sets the order. The piece size must not be
// zero while there is input, or reading would make no progress.
DialogueRun runDialogue(const Bytes& sent, ServerDialogue::Settings settings, std::size_t piece)
{
    using Want = ServerDialogue::Want;
    ServerDialogue dialogue(settings);
    std::span<const std::uint8_t> rest(sent);
    Bytes written;
    // The bound ends the run even if the dialogue stops advancing, so a broken state machine fails
    // the comparisons and does not hang the tests.
    for (int turn = 0; turn != 1024; ++turn)
    {
        const Want want = dialogue.want();
        // feed() returns how many bytes it took, which may be fewer than offered when a message
        // ends inside the piece. Only those are dropped from `rest`. With no input left, read
        // falls through to the final branch and ends the loop.
        if (want == Want::read && !rest.empty())
            rest = rest.subspan(dialogue.feed(rest.first(std::min(piece, rest.size()))));
        else if (want == Want::send)
        {
            // The output is copied before sent() is called, because sent() tells the dialogue that
            // this answer is done and lets it move on.
            written.insert(written.end(), dialogue.output().begin(), dialogue.output().end());
            dialogue.sent();
        }
        else if (want == Want::checkLogin)
            dialogue.loginChecked(dialogue.userName() == "user" && dialogue.password() == "pass");
        else
            break;
    }
    // Refusal ends the loop without a send turn, so its last reply is collected here. It can be
    // empty, as when the request is not SOCKS5 at all.
    if (dialogue.want() == Want::refuse)
        written.insert(written.end(), dialogue.output().begin(), dialogue.output().end());
    if (dialogue.want() == Want::passOn) // what goes on first, ahead of the rest
        written.insert(written.end(), dialogue.taken().begin(), dialogue.taken().end());
    // Bytes still in `rest` were not consumed. After a request they belong to the relay, so the
    // count shows whether the dialogue read too far.
    return {written, dialogue.want(), rest.size(), dialogue.step()};
}

// Lets the tables build messages from named parts. The left side is taken by value, so appending
// to it leaves the shared parts unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST(Socks5Dialogue, ReadsEachMessageByItsLengthsAndAnswersIt)
{
    using Want = ServerDialogue::Want;
    // Version 1, then a length and four bytes for the name and again for the password: 11 bytes,
    // matching what runDialogue() accepts.
    const Bytes login{0x01, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'};
    const Bytes toName{0x05, 0x01, 0x00, 0x03, 3, 'a', '.', 'b', 0x01, 0xBB};
    const Bytes toIpv4{0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50};
    const Bytes toIpv6{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    // The settings in order: no authentication allowed, method lists accepted, other protocols
    // passed on, IPv6 requests accepted. Rows that give fewer values leave the rest at their
    // defaults.
    const ServerDialogue::Settings ipv6NoAuth{true, false, false, true};
    const Bytes methodSelected{0x05, 0x02};
    const Bytes loggedIn{0x01, 0x00};
    // A refused request is answered with IPv4 type and a zero address and port, whatever type was
    // asked for. Only the code in the second byte differs.
    const Bytes failure{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    auto failed = [&](std::uint8_t code) {
        Bytes reply = failure;
        reply[1] = code;
        return reply;
    };
    // Each row gives the input, the settings and everything observable afterwards. Refusals of a
    // request begin with 05 00 or another method answer, since the greeting was already answered
    // by then.
    const struct
    {
        const char* name;
        Bytes sent;
        ServerDialogue::Settings settings;
        Bytes written;
        Want end;
        // Input bytes that must stay unread. A refused IPv6 request has 22 bytes, of which the 5
        // of the head are read, leaving 17. A greeting of 05 02 00 02 with lists off is refused
        // after three bytes, leaving 1.
        std::size_t left;
    } cases[] = {
        {"login and a name, relay bytes after it untouched", Bytes{0x05, 0x01, 0x02} + login + toName + Bytes{'G', 'E'},
         {}, methodSelected + loggedIn, Want::request, 2},
        {"no authentication, IPv4", Bytes{0x05, 0x01, 0x00} + toIpv4, {true, false}, Bytes{0x05, 0x00},
         Want::request, 0},
        {"a method list", Bytes{0x05, 0x03, 0x00, 0x01, 0x02} + login + toName, {false, true},
         methodSelected + loggedIn, Want::request, 0},
        {"a method list not asked for", Bytes{0x05, 0x02, 0x00, 0x02}, {}, Bytes{0x05, 0xFF}, Want::refuse, 1},
        {"no acceptable method", Bytes{0x05, 0x01, 0x00}, {}, Bytes{0x05, 0xFF}, Want::refuse, 0},
        {"wrong password", Bytes{0x05, 0x01, 0x02, 0x01, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 'x'}, {},
         methodSelected + Bytes{0x01, 0x01}, Want::refuse, 0},
        {"empty password: complete without a read", Bytes{0x05, 0x01, 0x02, 0x01, 4, 'u', 's', 'e', 'r', 0, 'X'}, {},
         methodSelected + Bytes{0x01, 0x01}, Want::refuse, 1},
        {"login of another version", Bytes{0x05, 0x01, 0x02, 0x02, 4, 'u'}, {}, methodSelected, Want::close, 1},
        {"BIND", Bytes{0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 10}, {true, false}, Bytes{0x05, 0x00} + failed(0x07),
         Want::refuse, 0},
        {"IPv6 request: its address is not read", Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0, 0, 0},
         {true, false}, Bytes{0x05, 0x00} + failed(0x08), Want::refuse, 2},
        {"IPv6 request without the setting: refused after the head", Bytes{0x05, 0x01, 0x00} + toIpv6,
         {true, false}, Bytes{0x05, 0x00} + failed(0x08), Want::refuse, 17},
        {"IPv6 request: 16 address bytes and the port, relay bytes after it untouched",
         Bytes{0x05, 0x01, 0x00} + toIpv6 + Bytes{'G', 'E', 'T'}, ipv6NoAuth, Bytes{0x05, 0x00}, Want::request, 3},
        {"IPv6 request after a login", Bytes{0x05, 0x01, 0x02} + login + toIpv6, {false, false, false, true},
         methodSelected + loggedIn, Want::request, 0},
        {"IPv6 request cut short waits for its last byte",
         Bytes{0x05, 0x01, 0x00} + Bytes(toIpv6.begin(), toIpv6.end() - 1), ipv6NoAuth, Bytes{0x05, 0x00},
         Want::read, 0},
        {"other address types still refused with the setting", Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 0, 0},
         ipv6NoAuth, Bytes{0x05, 0x00} + failed(0x08), Want::refuse, 1},
        {"RSV not zero", Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x01, 0x03, 1}, {true, false},
         Bytes{0x05, 0x00} + failed(0x01), Want::refuse, 0},
        {"no SOCKS5 request at all: no reply", Bytes{0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01, 10}, {true, false},
         Bytes{0x05, 0x00}, Want::refuse, 0},
        {"a cut request waits for the rest", Bytes{0x05, 0x01, 0x00} + Bytes(toName.begin(), toName.end() - 1),
         {true, false}, Bytes{0x05, 0x00}, Want::read, 0},
        {"not SOCKS5, passed on with what was read", Bytes{'G', 'E', 'T', ' ', '/'}, {false, false, true},
         Bytes{'G', 'E', 'T'}, Want::passOn, 2},
        {"SOCKS4 passed on", Bytes{0x04, 0x01, 0x00, 0x50}, {false, false, true}, Bytes{0x04, 0x01, 0x00},
         Want::passOn, 1},
        {"not SOCKS5 without passing on", Bytes{'G', 'E', 'T', ' ', '/'}, {}, Bytes{0x05, 0xFF}, Want::refuse, 2},
        {"SOCKS5 where others are passed on: served as always", Bytes{0x05, 0x01, 0x02} + login + toName,
         {false, false, true}, methodSelected + loggedIn, Want::request, 0},
        {"SOCKS5 and garbage where others are passed on: refused", Bytes{0x05, 0x01, 0x47, 0x45}, {false, false, true},
         Bytes{0x05, 0xFF}, Want::refuse, 1},
    };
    // Whatever pieces the bytes arrive in, from one at a time to all at once.
    for (const auto& c : cases)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.sent.size()})
        {
            // Names both the row and the piece size, as the same row runs five times.
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // A fresh dialogue for each piece size must give the same answers, the same end and
            // the same unread count. This catches state lost between short reads, and long reads
            // that swallow the start of the next message.
            const DialogueRun run = runDialogue(c.sent, c.settings, piece);
            EXPECT_EQ(run.written, c.written);
            EXPECT_EQ(run.end, c.end);
            EXPECT_EQ(run.left, c.left);
        }
}

// Records the step before each action for a complete login and request, then compares the
// sequence.
TEST(Socks5Dialogue, NamesTheStepOfEveryPartAndTheRequest)
{
    ServerDialogue dialogue({});
    std::vector<Step> steps;
    const Bytes sent = Bytes{0x05, 0x01, 0x02, 0x01, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'} +
                       Bytes{0x05, 0x01, 0x00, 0x03, 3, 'a', '.', 'b', 0x01, 0xBB};
    std::span<const std::uint8_t> rest(sent);
    // The input is 14 + 10 = 24 bytes, fed singly. With two sends and one login check that makes
    // 27 turns, so 32 is enough and still stops a dialogue that does not advance.
    for (int turn = 0; turn != 32 && dialogue.want() != ServerDialogue::Want::request; ++turn)
    {
        // Taken before the action, so the step belongs to the part about to be read, sent or
        // checked.
        steps.push_back(dialogue.step());
        if (dialogue.want() == ServerDialogue::Want::send)
            dialogue.sent();
        else if (dialogue.want() == ServerDialogue::Want::checkLogin)
            dialogue.loginChecked(true);
        else // one byte at a time: a step lasts until its part is whole
            rest = rest.subspan(dialogue.feed(rest.first(1)));
    }
    // A step repeats for each byte of its part, and std::unique joins only neighbouring repeats. A
    // step that came back later would remain in the list and fail the comparison.
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<Step>{Step::readClientVersion, Step::sendServerVersion, Step::readLoginPassword,
                                        Step::readLoginUserName, Step::readLoginPasswordBytes, Step::checkLogin,
                                        Step::sendAuthStatus, Step::readConnectRequest,
                                        Step::readConnectRequestPart2}));
    // The request is read only once the dialogue reports it complete; otherwise the test stops
    // here.
    ASSERT_EQ(dialogue.want(), ServerDialogue::Want::request);
    EXPECT_EQ(dialogue.request().destination.host, "a.b");
    EXPECT_EQ(dialogue.request().destination.port, 443);
    EXPECT_TRUE(rest.empty());
}

// Checks the three things a finished IPv6 request offers: the raw address, its text as the host,
// and the step reported while reading.
TEST(Socks5Dialogue, Ipv6RequestGivesItsBytesItsTextAndItsStep)
{
    const Bytes request{0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x00, 0x50};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, request.size()})
    {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ServerDialogue dialogue({true, false, false, true});
        const Bytes greeting{0x05, 0x01, 0x00};
        // The greeting is exactly three bytes and must be taken in one feed. Its answer then has
        // to be reported as sent before the dialogue will read the request.
        ASSERT_EQ(dialogue.feed(greeting), 3u);
        dialogue.sent();
        std::vector<Step> steps;
        std::span<const std::uint8_t> rest(request);
        // The request is 22 bytes, so even single bytes need only 22 of the 64 turns. The empty
        // check keeps first() from being offered nothing.
        for (int turn = 0; turn != 64 && dialogue.want() == ServerDialogue::Want::read && !rest.empty(); ++turn)
        {
            steps.push_back(dialogue.step());
            rest = rest.subspan(dialogue.feed(rest.first(std::min(piece, rest.size()))));
        }
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        // The IPv4 form's step: its trace lines serve both.
        EXPECT_EQ(steps, (std::vector<Step>{Step::readConnectRequest, Step::readConnectRequestPart2IpAddress}));
        ASSERT_EQ(dialogue.want(), ServerDialogue::Want::request);
        // Completing the request does not change the step, so it still names the last part read.
        EXPECT_EQ(dialogue.step(), Step::readConnectRequestPart2IpAddress);
        EXPECT_TRUE(rest.empty());
        const auto& asked = dialogue.request();
        EXPECT_EQ(asked.addressType, AddressType::ipv6);
        // The raw form keeps all 16 bytes of the mapped address; it is not reduced to the four
        // IPv4 bytes.
        EXPECT_EQ(asked.ipv6, (Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
        EXPECT_EQ(asked.destination.host, "::ffff:10.0.0.1");
        EXPECT_EQ(asked.destination.port, 80);
    }
}

// The client's half works on a request kept as raw bytes: it sizes the unread part, names the
// destination as text, and builds the opening that is sent to the server.
TEST(Socks5ClientSide, ReadsEachAddressFormOfARequest)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case
    {
        Bytes request;
        std::string destination;
    };
    // Builds the request for ::1 by hand: the head's first four bytes, 15 zeros, a final 1, and
    // port 0x01BB.
    Bytes ipv6{0x05, 0x01, 0x00, 0x04};
    for (int i = 0; i < 15; ++i)
        ipv6.push_back(0);
    ipv6.insert(ipv6.end(), {0x01, 0x01, 0xBB});
    const Case cases[] = {
        {{0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50}, "10.0.0.1:80"},
        {{0x05, 0x01, 0x00, 0x03, 3, 'a', '.', 'b', 0xFF, 0xFF}, "a.b:65535"},
        {ipv6, "[::1]:443"},
    };
    for (const Case& c : cases)
    {
        // The address type and the first address byte are enough to size the rest. IPv4 gives 3 +
        // 2 = 5, the name a.b also 3 + 2 = 5, and IPv6 gives 15 + 2 = 17, for totals of 10, 10 and
        // 22.
        SCOPED_TRACE(c.destination);
        // Head of five bytes, then exactly the rest.
        EXPECT_EQ(5 + tailSize(c.request[messageAddressType], c.request[requestFirstAddressByte]),
                  c.request.size());
        // An IPv6 address is put in brackets, because its own colons would otherwise run into the
        // one before the port.
        EXPECT_EQ(destinationText(c.request), c.destination);
    }
    // An unknown address type gives 0. This cannot be confused with a real tail, whose smallest
    // size is the 2 port bytes after an empty name.
    EXPECT_EQ(tailSize(0x02, 7), 0u);
    EXPECT_EQ(tailSize(0x03, 0), 2u);
    EXPECT_EQ(replyText(0x05), "connection refused");
    EXPECT_EQ(replyText(0x08), "address type not supported");
    // A code without a text of its own falls back to its number, so the message still tells what
    // the server answered.
    EXPECT_EQ(replyText(0x09), "reply 9");

    // The opening: one method, the login, then the request as it came, or
    // for an IPv6 address its text as a name.
    const Bytes head{0x05, 0x01, 0x02, 0x01, 1, 'u', 1, 'p'};
    // The greeting offers user/password only, and the login and request follow at once in the same
    // buffer, with no answers awaited in between.
    Bytes expected = head;
    expected.insert(expected.end(), cases[0].request.begin(), cases[0].request.end());
    EXPECT_EQ(clientOpening("u", "p", cases[0].request), expected);
    expected = head;
    // The address ::1 becomes a name of three characters, and the port bytes are carried over
    // unchanged.
    expected.insert(expected.end(), {0x05, 0x01, 0x00, 0x03, 3, ':', ':', '1', 0x01, 0xBB});
    EXPECT_EQ(clientOpening("u", "p", ipv6), expected);
}

namespace
{
namespace ip = boost::asio::ip;

/// RSV, FRAG, ATYP, the address as it goes on the wire (LEN and the name for
/// a name), DST.PORT.
Bytes datagramHeader(std::uint8_t fragment, std::uint8_t type, const Bytes& address, std::uint16_t port)
{
    // The shift and the mask put the high byte first: 8080 is 0x1F90 and becomes 1F 90.
    return Bytes{0x00, 0x00, fragment, type} + address +
           Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

// The length is a single byte, so the name may have at most 255 bytes; at 256 the cast would wrap
// to 0.
Bytes nameField(const std::string& name)
{
    return Bytes{static_cast<std::uint8_t>(name.size())} + Bytes(name.begin(), name.end());
}

// The datagrams below are built while this file's globals are initialised, which happens in order
// of definition, so this address must stay above its use in ipv6Datagram.
const Bytes ipv6Documentation{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes ipv4Datagram = datagramHeader(0, 0x01, {127, 0, 0, 1}, 8080);
const Bytes ipv6Datagram = datagramHeader(0, 0x04, ipv6Documentation, 443);
const Bytes shortestName = datagramHeader(0, 0x03, nameField("a"), 53);
// 4 fixed bytes, the length, 255 of name and 2 of port make 262, the longest header a one-byte
// length can describe.
const Bytes longestName = datagramHeader(0, 0x03, nameField(std::string(255, 'n')), 1);
} // namespace

// A decoded header gives the fields and its own size, and that size is the offset at which the
// payload starts in the datagram.
TEST(Socks5Datagram, DecodesEachAddressTypeAndWhereThePayloadStarts)
{
    const struct
    {
        const char* name;
        Bytes header;
        std::uint8_t fragment;
        AddressType type;
        std::string host;
        std::uint16_t port;
        // Written out as a number so it is checked apart from the helper that builds the header:
        // IPv4 is 4 + 4 + 2 = 10, IPv6 4 + 16 + 2 = 22, a name 4 + 1 + length + 2.
        std::size_t size;
    } cases[] = {
        {"IPv4", ipv4Datagram, 0, AddressType::ipv4, "127.0.0.1", 8080, 10},
        {"IPv6", ipv6Datagram, 0, AddressType::ipv6, "2001:db8::1", 443, 22},
        {"name of one byte", shortestName, 0, AddressType::domainName, "a", 53, 8},
        {"name of 255 bytes", longestName, 0, AddressType::domainName, std::string(255, 'n'), 1, 262},
        {"name bytes as they came", datagramHeader(0, 0x03, nameField(std::string("A\0\xFF", 3)), 0xFFFF), 0,
         AddressType::domainName, std::string("A\0\xFF", 3), 0xFFFF, 10},
        // Fragments are decoded: the relay, not the codec, drops them.
        {"FRAG 1", datagramHeader(1, 0x01, {10, 0, 0, 1}, 53), 1, AddressType::ipv4, "10.0.0.1", 53, 10},
        {"FRAG 255 on a name", datagramHeader(0xFF, 0x03, nameField("a.b"), 0x1234), 0xFF,
         AddressType::domainName, "a.b", 0x1234, 10},
        {"FRAG 128 on IPv6", datagramHeader(0x80, 0x04, ipv6Documentation, 1), 0x80, AddressType::ipv6,
         "2001:db8::1", 1, 22},
    };
    // No payload, and a payload that is itself a header: it is not read.
    for (const Bytes& payload : {Bytes{}, ipv6Datagram})
        for (const auto& c : cases)
        {
            // Each row runs twice, and the payload must change none of the results.
            SCOPED_TRACE(std::string(c.name) + (payload.empty() ? ", no payload" : ", with a payload"));
            const Bytes datagram = c.header + payload;
            const auto header = decodeDatagramHeader(datagram);
            // Stops before the optional is dereferenced below.
            ASSERT_TRUE(header.has_value());
            EXPECT_EQ(header->fragment, c.fragment);
            EXPECT_EQ(header->addressType, c.type);
            EXPECT_EQ(header->destination.host, c.host);
            EXPECT_EQ(header->destination.port, c.port);
            EXPECT_EQ(header->size, c.size);
            EXPECT_EQ(header->size, c.header.size());
            // A name leaves the address empty, since decoding does not resolve it. For the other
            // two types the address must equal the one parsed from the host text.
            if (c.type == AddressType::domainName)
                EXPECT_FALSE(header->address.has_value());
            else
                EXPECT_EQ(header->address, ip::make_address(c.host));
        }
}

TEST(Socks5Datagram, RefusesCutAndMalformedHeaders)
{
    // Cut anywhere short of the whole header, any address type.
    for (const Bytes& whole : {ipv4Datagram, ipv6Datagram, shortestName, longestName})
    {
        // Proves the full header is good first, so each refusal in the loop can only come from the
        // cut.
        ASSERT_TRUE(decodeDatagramHeader(whole).has_value());
        // Runs from an empty datagram to one byte short of the header. For longestName this
        // includes cuts inside the name, where the length byte promises more than is there.
        for (std::size_t cut = 0; cut != whole.size(); ++cut)
            EXPECT_FALSE(decodeDatagramHeader(std::span(whole).first(cut)).has_value())
                << "ATYP " << int(whole[3]) << " cut to " << cut << " of " << whole.size();
    }
    // Changes one byte in a copy; the shared datagrams stay intact for the other rows.
    auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Long enough for any address type, so only the fault refuses it.
    const Bytes plenty(32, 0x01);
    // Each row has a single fault. The empty name is followed by 32 more bytes, so it is refused
    // for its zero length and not for being short.
    const struct
    {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"RSV first byte 1", with(ipv4Datagram, 0, 0x01)},
        {"RSV second byte 1", with(ipv4Datagram, 1, 0x01)},
        {"RSV first byte 0x80 on IPv6", with(ipv6Datagram, 0, 0x80)},
        {"RSV second byte 0xFF on a name", with(shortestName, 1, 0xFF)},
        {"ATYP 0", Bytes{0x00, 0x00, 0x00, 0x00} + plenty},
        {"ATYP 2", Bytes{0x00, 0x00, 0x00, 0x02} + plenty},
        {"ATYP 5", Bytes{0x00, 0x00, 0x00, 0x05} + plenty},
        {"ATYP 0xFF", Bytes{0x00, 0x00, 0x00, 0xFF} + plenty},
        {"empty name", datagramHeader(0, 0x03, {0}, 80) + plenty},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeDatagramHeader(c.datagram).has_value()) << c.name;
}

// Encodes into a buffer of the maximum size, compares the bytes, and decodes them again, so that
// both directions are tied to the same layout.
TEST(Socks5Datagram, EncodesAnAddressAndDecodesItBack)
{
    const struct
    {
        const char* address;
        std::uint16_t port;
        Bytes header;
        /// The address the header names.
        const char* decoded;
    } cases[] = {
        {"192.0.2.1", 0x1234, datagramHeader(0, 0x01, {192, 0, 2, 1}, 0x1234), "192.0.2.1"},
        {"0.0.0.0", 0, datagramHeader(0, 0x01, {0, 0, 0, 0}, 0), "0.0.0.0"},
        {"2001:db8::1", 65535, datagramHeader(0, 0x04, ipv6Documentation, 65535), "2001:db8::1"},
        {"::1", 53, datagramHeader(0, 0x04, Bytes(15, 0) + Bytes{1}, 53), "::1"},
        // An answer from an IPv4 peer on a dual-stack socket: named as IPv4.
        {"::ffff:10.0.0.1", 53, datagramHeader(0, 0x01, {10, 0, 0, 1}, 53), "10.0.0.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        std::array<std::uint8_t, maxDatagramHeaderSize> out;
        // A known filler makes a write beyond the header visible: the byte just after it must
        // still be 0xAA.
        out.fill(0xAA);
        const std::size_t size = encodeDatagramHeader(ip::make_address(c.address), c.port, out);
        ASSERT_EQ(size, c.header.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), c.header);
        EXPECT_EQ(out[size], 0xAA); // nothing written past the header
        // Only the written bytes are passed on, so the decoder cannot lean on the filler and must
        // find the header complete.
        const auto decoded = decodeDatagramHeader(std::span(out).first(size));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size, size);
        EXPECT_EQ(decoded->fragment, 0);
        EXPECT_EQ(decoded->address, ip::make_address(c.decoded));
        EXPECT_EQ(decoded->destination.port, c.port);
    }
}

// The request for UDP inside the stream is an ordinary name request with command 3 and a reserved
// name and port. The server recognises it by address type, name and port together.
TEST(Socks5Datagram, StreamAssociateRequestAndItsRecognition)
{
    // The bytes docs/udp.md gives: any change breaks older peers.
    const std::string name = "udp-in-stream.tlsocks.invalid";
    // 0x1d is 29, the length of the name, and the port is 1. With the five head bytes and two port
    // bytes the request is 36 bytes long.
    const Bytes request = Bytes{0x05, 0x03, 0x00, 0x03, 0x1d} + Bytes(name.begin(), name.end()) + Bytes{0x00, 0x01};
    EXPECT_EQ(buildStreamAssociateRequest(), request);
    // Read back as the server reads any request's name and port.
    EXPECT_TRUE(isStreamAssociate(AddressType::domainName, decodeDomainTail(std::span(request).subspan(5))));

    // Apart from the first row, each differs from the real request in one respect. Port 0x0101 has
    // the right low byte and a wrong high one, and the name with a trailing dot is not treated as
    // equal.
    const struct
    {
        AddressType type;
        ConnectRequestRecord destination;
        bool expected;
    } cases[] = {
        {AddressType::domainName, {name, 1}, true},
        {AddressType::domainName, {name, 0}, false},
        {AddressType::domainName, {name, 2}, false},
        {AddressType::domainName, {name, 0x0101}, false},
        {AddressType::domainName, {name + ".", 1}, false},
        {AddressType::domainName, {name.substr(1), 1}, false},
        {AddressType::domainName, {"localhost", 1}, false},
        {AddressType::ipv4, {name, 1}, false},
        {AddressType::ipv6, {name, 1}, false},
    };
    // The type is shown as a number, since the enumeration has no text form here.
    for (const auto& c : cases)
        EXPECT_EQ(isStreamAssociate(c.type, c.destination), c.expected)
            << "ATYP " << int(c.type) << " " << c.destination.host << ":" << c.destination.port;
}

namespace
{
/// A frame as it goes into the stream: the length, big endian, then the bytes.
Bytes frame(const Bytes& header, const Bytes& payload)
{
    // The length counts header and payload but not its own two bytes. A 10-byte header with 290 of
    // payload gives 300, or 01 2C. Two bytes hold at most 65535, so longer frames cannot be
    // expressed.
    const std::size_t length = header.size() + payload.size();
    return Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)} + header + payload;
}

/// `size` bytes that tell frames and positions apart.
Bytes payloadOf(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    // Values count up from seed * 31 and wrap at 256. Seeds 0 and 1 start at 0 and 31, so swapped
    // or shifted frames do not compare equal.
    for (std::size_t i = 0; i != size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return bytes;
}

// Copies the view into a vector, which can be compared with the expected bytes.
Bytes taken(std::span<const std::uint8_t> batch)
{
    return Bytes(batch.begin(), batch.end());
}
} // namespace

TEST(Socks5FrameQueue, WritesFramesBackToBackAndRefusesThemWhole)
{
    // Each frame: the IPv4 header (10 bytes) and a payload of the size given.
    const struct
    {
        const char* name;
        // Bounds all waiting bytes, including the two length bytes of each frame. Payloads of 3
        // and 20 take 2 + 10 + 3 = 15 and 2 + 10 + 20 = 32, so a limit of 47 holds both and 46
        // refuses the second.
        std::size_t limit;
        std::vector<std::size_t> payloads;
        // Expected result of each push, in the order of the payloads. A refusal must not stop
        // later frames: with a limit of 14 the 15-byte frame fails and the 14-byte one after it is
        // accepted.
        std::vector<bool> accepted;
    } cases[] = {
        {"back to back, a length over 255 in both bytes", 1000, {3, 0, 290}, {true, true, true}},
        {"up to the bound exactly", 15 + 32, {3, 20}, {true, true}},
        // Refused whole: nothing of it stays, so a frame one byte shorter fits.
        {"one byte past the bound", 15 + 31, {3, 20, 19}, {true, false, true}},
        {"the first frame past the bound", 14, {3, 2}, {false, true}},
        {"the longest frame", 70000, {65525}, {true}},
        {"a frame longer than a frame can be, under the bound", 200000, {65526, 1}, {false, true}},
    };
    // The last two rows separate the two reasons for refusal. 10 + 65525 = 65535 is the largest
    // length the prefix can hold; 65526 makes 65536 and is refused although the queue has room for
    // it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FrameQueue queue(c.limit);
        Bytes expected;
        for (std::size_t i = 0; i != c.payloads.size(); ++i)
        {
            const Bytes payload = payloadOf(c.payloads[i], static_cast<std::uint8_t>(i));
            EXPECT_EQ(queue.push(ipv4Datagram, payload), c.accepted[i]) << "frame " << i;
            // Only accepted frames enter the expected bytes, so any part of a refused frame left
            // in the queue would show up in the batch.
            if (c.accepted[i])
                expected = expected + frame(ipv4Datagram, payload);
        }
        EXPECT_EQ(taken(queue.take()), expected);
        // Handing out a batch that is not empty marks the queue as writing.
        EXPECT_EQ(queue.writing(), !expected.empty());
    }
}

// Follows the cycle of push(), take() and written(). At most one batch is out at a time, and
// frames pushed meanwhile wait for the next.
TEST(Socks5FrameQueue, OneBatchInFlightWhileTheNextGathers)
{
    FrameQueue queue(1000);
    const Bytes a = payloadOf(5, 1), b = payloadOf(6, 2), c = payloadOf(7, 3);
    // An empty take() must not start a write, or the queue would wait for a written() that nobody
    // is going to call.
    EXPECT_TRUE(queue.take().empty()); // nothing waits
    EXPECT_FALSE(queue.writing());

    ASSERT_TRUE(queue.push(ipv4Datagram, a));
    // A view and not a copy, so the queue has to keep these bytes in place until written() is
    // called.
    const std::span<const std::uint8_t> first = queue.take();
    EXPECT_EQ(taken(first), frame(ipv4Datagram, a));
    EXPECT_TRUE(queue.writing());

    // While it is written the next batch gathers, and the bytes being
    // written stay as they were.
    ASSERT_TRUE(queue.push(shortestName, b));
    // Empty although a frame is waiting, because the first batch is still out. A caller may
    // therefore try take() after each push without starting a second write.
    EXPECT_TRUE(queue.take().empty());
    ASSERT_TRUE(queue.push(ipv6Datagram, c));
    EXPECT_TRUE(queue.take().empty());
    EXPECT_EQ(taken(first), frame(ipv4Datagram, a));

    // Ends the first write, and only then does take() hand out more.
    queue.written();
    EXPECT_FALSE(queue.writing());
    // Both waiting frames come out as one batch in the order they were pushed, each with its own
    // length.
    EXPECT_EQ(taken(queue.take()), frame(shortestName, b) + frame(ipv6Datagram, c));
    EXPECT_TRUE(queue.writing());
    queue.written();
    EXPECT_TRUE(queue.take().empty()); // all of it was handed out once
    EXPECT_FALSE(queue.writing());

    // After being emptied the queue can be used again. A frame without payload is valid and has
    // length 10, the header alone.
    ASSERT_TRUE(queue.push(ipv4Datagram, {}));
    EXPECT_EQ(taken(queue.take()), frame(ipv4Datagram, {}));
}
