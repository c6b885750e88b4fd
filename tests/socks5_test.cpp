// Decisions and encodings of the SOCKS5 messages, byte for byte, the
// server's dialogue that reads and answers them, and the client's half.
#include "socks5/ClientSide.hpp"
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

struct GreetingCase
{
    Greeting greeting;
    bool allowNoAuth;
    bool acceptMethodLists;
    GreetingDecision expected;
};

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
    for (const auto& c : greetingCases)
    {
        EXPECT_EQ(decideGreeting(c.greeting, c.allowNoAuth, c.acceptMethodLists), c.expected)
            << "greeting " << int(c.greeting[0]) << " " << int(c.greeting[1]) << " "
            << int(c.greeting[2]) << " allowNoAuth=" << c.allowNoAuth
            << " lists=" << c.acceptMethodLists;
    }
}

TEST(Socks5Greeting, MethodListPrefersUserPassword)
{
    const std::vector<std::uint8_t> curlWithCredentials{0x00, 0x02};
    const std::vector<std::uint8_t> gssapiAndNoAuth{0x00, 0x01};
    EXPECT_EQ(decideMethodList(curlWithCredentials, true), GreetingDecision::userPassword);
    EXPECT_EQ(decideMethodList(gssapiAndNoAuth, true), GreetingDecision::noAuth);
    EXPECT_EQ(decideMethodList(gssapiAndNoAuth, false), GreetingDecision::refuse);
    EXPECT_EQ(decideMethodList(std::vector<std::uint8_t>{0x01, 0x03, 0xFF}, true),
              GreetingDecision::refuse);
}

TEST(Socks5Login, RequestIsBuiltWholeAndComparedWhole)
{
    auto expected = buildLoginRequest("bob", "pw");
    EXPECT_EQ(expected, (std::vector<std::uint8_t>{0x01, 3, 'b', 'o', 'b', 2, 'p', 'w'}));

    auto longest = buildLoginRequest(std::string(255, 'u'), std::string(255, 'p'));
    ASSERT_EQ(longest.size(), 513u);
    EXPECT_EQ(longest[1], 255);
    EXPECT_EQ(longest[257], 255);

    struct
    {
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

TEST(Socks5Request, HeadDecisionTable)
{
    struct
    {
        std::array<std::uint8_t, 5> head;
        HeadDecision expected;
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
    for (const auto& c : cases)
        EXPECT_EQ(decideRequestHead(c.head, c.acceptIpv6), c.expected)
            << int(c.head[1]) << " " << int(c.head[3]) << " acceptIpv6=" << c.acceptIpv6;
    // The refusal of address type 4 without the setting, and none with it.
    const std::array<std::uint8_t, 5> ipv6Head{0x05, 0x01, 0x00, 0x04, 0x00};
    EXPECT_EQ(headRefusal(ipv6Head), Reply::addressTypeNotSupported);
    EXPECT_EQ(headRefusal(ipv6Head, true), std::nullopt);
}

TEST(Socks5Request, DomainTailDecoding)
{
    std::array<std::uint8_t, 5> head{0x05, 0x01, 0x00, 0x03, 0x0B};
    EXPECT_EQ(domainTailSize(head), 13u);
    head[4] = 0;
    EXPECT_EQ(domainTailSize(head), 2u);
    head[4] = 255;
    EXPECT_EQ(domainTailSize(head), 257u);

    std::vector<std::uint8_t> tail{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x00, 0x50};
    auto record = decodeDomainTail(tail);
    EXPECT_EQ(record.host, "example.com");
    EXPECT_EQ(record.port, 80);

    auto empty = decodeDomainTail(std::vector<std::uint8_t>{0x01, 0xBB});
    EXPECT_EQ(empty.host, "");
    EXPECT_EQ(empty.port, 443); // first port byte is the most significant

    // Name bytes are taken as they come: no case folding, no checks.
    auto raw = decodeDomainTail(std::vector<std::uint8_t>{'A', 0x00, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(raw.host, std::string("A\0\xFF", 3));
    EXPECT_EQ(raw.port, 65535);
}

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

TEST(Socks5Request, Ipv6TailDecodingAndCompressedText)
{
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
        std::copy(c.address.begin() + 1, c.address.end(), tail.begin());
        tail[15] = 0x01;
        tail[16] = 0xBB;
        Ipv6Bytes decoded{};
        auto record = decodeIpv6Tail(c.address[0], tail, decoded);
        EXPECT_EQ(record.host, c.text);
        EXPECT_EQ(record.port, 443);
        EXPECT_EQ(decoded, c.address);
    }
}

TEST(Socks5Reply, EchoesTheRequestedDestination)
{
    EXPECT_EQ(buildDomainReply({"example.com", 80}),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x03, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l',
                                         'e', '.', 'c', 'o', 'm', 0x00, 0x50}));
    EXPECT_EQ(buildDomainReply({"", 0x1234}),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x00, 0x03, 0x00, 0x12, 0x34}));
    auto longest = buildDomainReply({std::string(255, 'n'), 1});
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
    Bytes written;
    ServerDialogue::Want end;
    /// Bytes the dialogue left unread.
    std::size_t left;
    Step step;
};

DialogueRun runDialogue(const Bytes& sent, ServerDialogue::Settings settings, std::size_t piece)
{
    using Want = ServerDialogue::Want;
    ServerDialogue dialogue(settings);
    std::span<const std::uint8_t> rest(sent);
    Bytes written;
    for (int turn = 0; turn != 1024; ++turn)
    {
        const Want want = dialogue.want();
        if (want == Want::read && !rest.empty())
            rest = rest.subspan(dialogue.feed(rest.first(std::min(piece, rest.size()))));
        else if (want == Want::send)
        {
            written.insert(written.end(), dialogue.output().begin(), dialogue.output().end());
            dialogue.sent();
        }
        else if (want == Want::checkLogin)
            dialogue.loginChecked(dialogue.userName() == "user" && dialogue.password() == "pass");
        else
            break;
    }
    if (dialogue.want() == Want::refuse)
        written.insert(written.end(), dialogue.output().begin(), dialogue.output().end());
    if (dialogue.want() == Want::passOn) // what goes on first, ahead of the rest
        written.insert(written.end(), dialogue.taken().begin(), dialogue.taken().end());
    return {written, dialogue.want(), rest.size(), dialogue.step()};
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST(Socks5Dialogue, ReadsEachMessageByItsLengthsAndAnswersIt)
{
    using Want = ServerDialogue::Want;
    const Bytes login{0x01, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'};
    const Bytes toName{0x05, 0x01, 0x00, 0x03, 3, 'a', '.', 'b', 0x01, 0xBB};
    const Bytes toIpv4{0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50};
    const Bytes toIpv6{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    const ServerDialogue::Settings ipv6NoAuth{true, false, false, true};
    const Bytes methodSelected{0x05, 0x02};
    const Bytes loggedIn{0x01, 0x00};
    const Bytes failure{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    auto failed = [&](std::uint8_t code) {
        Bytes reply = failure;
        reply[1] = code;
        return reply;
    };
    const struct
    {
        const char* name;
        Bytes sent;
        ServerDialogue::Settings settings;
        Bytes written;
        Want end;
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
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const DialogueRun run = runDialogue(c.sent, c.settings, piece);
            EXPECT_EQ(run.written, c.written);
            EXPECT_EQ(run.end, c.end);
            EXPECT_EQ(run.left, c.left);
        }
}

TEST(Socks5Dialogue, NamesTheStepOfEveryPartAndTheRequest)
{
    ServerDialogue dialogue({});
    std::vector<Step> steps;
    const Bytes sent = Bytes{0x05, 0x01, 0x02, 0x01, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'} +
                       Bytes{0x05, 0x01, 0x00, 0x03, 3, 'a', '.', 'b', 0x01, 0xBB};
    std::span<const std::uint8_t> rest(sent);
    for (int turn = 0; turn != 32 && dialogue.want() != ServerDialogue::Want::request; ++turn)
    {
        steps.push_back(dialogue.step());
        if (dialogue.want() == ServerDialogue::Want::send)
            dialogue.sent();
        else if (dialogue.want() == ServerDialogue::Want::checkLogin)
            dialogue.loginChecked(true);
        else // one byte at a time: a step lasts until its part is whole
            rest = rest.subspan(dialogue.feed(rest.first(1)));
    }
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<Step>{Step::readClientVersion, Step::sendServerVersion, Step::readLoginPassword,
                                        Step::readLoginUserName, Step::readLoginPasswordBytes, Step::checkLogin,
                                        Step::sendAuthStatus, Step::readConnectRequest,
                                        Step::readConnectRequestPart2}));
    ASSERT_EQ(dialogue.want(), ServerDialogue::Want::request);
    EXPECT_EQ(dialogue.request().destination.host, "a.b");
    EXPECT_EQ(dialogue.request().destination.port, 443);
    EXPECT_TRUE(rest.empty());
}

TEST(Socks5Dialogue, Ipv6RequestGivesItsBytesItsTextAndItsStep)
{
    const Bytes request{0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x00, 0x50};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, request.size()})
    {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ServerDialogue dialogue({true, false, false, true});
        const Bytes greeting{0x05, 0x01, 0x00};
        ASSERT_EQ(dialogue.feed(greeting), 3u);
        dialogue.sent();
        std::vector<Step> steps;
        std::span<const std::uint8_t> rest(request);
        for (int turn = 0; turn != 64 && dialogue.want() == ServerDialogue::Want::read && !rest.empty(); ++turn)
        {
            steps.push_back(dialogue.step());
            rest = rest.subspan(dialogue.feed(rest.first(std::min(piece, rest.size()))));
        }
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        // The IPv4 form's step: its trace lines serve both.
        EXPECT_EQ(steps, (std::vector<Step>{Step::readConnectRequest, Step::readConnectRequestPart2IpAddress}));
        ASSERT_EQ(dialogue.want(), ServerDialogue::Want::request);
        EXPECT_EQ(dialogue.step(), Step::readConnectRequestPart2IpAddress);
        EXPECT_TRUE(rest.empty());
        const auto& asked = dialogue.request();
        EXPECT_EQ(asked.addressType, AddressType::ipv6);
        EXPECT_EQ(asked.ipv6, (Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
        EXPECT_EQ(asked.destination.host, "::ffff:10.0.0.1");
        EXPECT_EQ(asked.destination.port, 80);
    }
}

TEST(Socks5ClientSide, ReadsEachAddressFormOfARequest)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case
    {
        Bytes request;
        std::string destination;
    };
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
        SCOPED_TRACE(c.destination);
        // Head of five bytes, then exactly the rest.
        EXPECT_EQ(5 + tailSize(c.request[messageAddressType], c.request[requestFirstAddressByte]),
                  c.request.size());
        EXPECT_EQ(destinationText(c.request), c.destination);
    }
    EXPECT_EQ(tailSize(0x02, 7), 0u);
    EXPECT_EQ(tailSize(0x03, 0), 2u);
    EXPECT_EQ(replyText(0x05), "connection refused");
    EXPECT_EQ(replyText(0x08), "address type not supported");
    EXPECT_EQ(replyText(0x09), "reply 9");

    // The opening: one method, the login, then the request as it came, or
    // for an IPv6 address its text as a name.
    const Bytes head{0x05, 0x01, 0x02, 0x01, 1, 'u', 1, 'p'};
    Bytes expected = head;
    expected.insert(expected.end(), cases[0].request.begin(), cases[0].request.end());
    EXPECT_EQ(clientOpening("u", "p", cases[0].request), expected);
    expected = head;
    expected.insert(expected.end(), {0x05, 0x01, 0x00, 0x03, 3, ':', ':', '1', 0x01, 0xBB});
    EXPECT_EQ(clientOpening("u", "p", ipv6), expected);
}
