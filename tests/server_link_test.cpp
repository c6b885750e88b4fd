// The tlsocks:// link: what tlsocks --print-link writes, tlsocks-connect
// reads back field for field; everything else is refused with a reason, and
// no refusal shows a password.
#include "net/ServerLink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The base64 part holds '+', '/' and '=', which a link has to percent-encode, so this one pin
// exercises all three escapes besides the one for ':'.
const std::string pinA = "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
// This digest has neither '+' nor '/', so only its ':' and its closing '=' are escaped where the
// several-pins case spells it out.
const std::string pinB = "sha256:ZEPlkYCBKhxQEYKLc90QFbBLFa2JAmZq2nIyQflcMjo=";
/// pinA as a link spells it.
const std::string linkPinA = "sha256%3A47DEQpj8HBSa%2B%2FTImW%2B5JCeuQeRkm5NMpJWZG3hSuFU%3D";

// Builds the in-memory form of a link straight from its fields, without ServerLink::parse, so that
// the round trip below compares the reader against something the reader did not make.
ServerLink makeLink(std::string host, std::uint16_t port, std::vector<std::string> pins, std::string user)
{
    // The braces fill the members in order: host, port, pins and user name. The pins start empty
    // and are added below.
    ServerLink link{std::move(host), port, {}, std::move(user)};
    // Each pin text must be well formed, because the result of pin::parse is dereferenced straight
    // away. The order given is kept, and the link's text lists the pins in that order.
    for (const auto& text : pins)
        link.pins.push_back(*pin::parse(text));
    return link;
}
} // namespace

// Each case is checked against a literal text before it is read back. A round trip alone would
// also pass if writer and reader shared the same mistake.
TEST(ServerLink, PrintedLinksReadBackFieldForField)
{
    // The rows cover the edges that must still be accepted: ports 1 and 65535, and a user name of
    // 255 bytes. In the percent-encoded user, "~-._" stays as it is, while the two bytes C3 A9 of
    // one UTF-8 character become %C3%A9, since escaping works on bytes.
    const struct
    {
        const char* name;
        ServerLink link;
        std::string text;
    } cases[] = {
        {"host name", makeLink("proxy.example.org", 8043, {pinA}, "alice"),
         "tlsocks://alice@proxy.example.org:8043/?pin=" + linkPinA},
        {"IPv4", makeLink("192.0.2.1", 443, {pinA}, "bob"), "tlsocks://bob@192.0.2.1:443/?pin=" + linkPinA},
        {"IPv6 in brackets", makeLink("2001:db8::1", 65535, {pinA}, "bob"),
         "tlsocks://bob@[2001:db8::1]:65535/?pin=" + linkPinA},
        {"percent-encoded user", makeLink("h", 1, {pinA}, "al ice:@/%+\xC3\xA9~-._"),
         "tlsocks://al%20ice%3A%40%2F%25%2B%C3%A9~-._@h:1/?pin=" + linkPinA},
        {"several pins", makeLink("h", 8043, {pinA, pinB}, "alice"),
         "tlsocks://alice@h:8043/?pin=" + linkPinA +
             "&pin=sha256%3AZEPlkYCBKhxQEYKLc90QFbBLFa2JAmZq2nIyQflcMjo%3D"},
        {"longest user", makeLink("h", 8043, {pinA}, std::string(255, 'u')),
         "tlsocks://" + std::string(255, 'u') + "@h:8043/?pin=" + linkPinA},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.link.text(), c.text);
        ServerLink read;
        // A null result means the link was accepted. This has to be an ASSERT, as the field
        // comparisons below mean nothing for a refused link.
        ASSERT_EQ(ServerLink::parse(c.link.text(), read), nullptr);
        // The host is compared in its stored form, so an IPv6 address has to come back as
        // 2001:db8::1, without the brackets that only the text carries.
        EXPECT_EQ(read.host, c.link.host);
        EXPECT_EQ(read.port, c.link.port);
        EXPECT_EQ(read.pins, c.link.pins);
        EXPECT_EQ(read.userName, c.link.userName);
    }
}

// ServerLink::parse reports a refusal as a reason string. The reasons are compared whole, which
// also proves that the password rows get a fixed sentence with no trace of "s3cret" in it.
TEST(ServerLink, RefusesAnythingElseWithAReason)
{
    const std::string good = "tlsocks://alice@h:8043/?pin=" + linkPinA;
    // The valid end of a link, for rows whose fault lies before it. With nothing wrong in the pin,
    // the reason has to come from the part the row spells out.
    const std::string tail = "/?pin=" + linkPinA;
    std::string ninePins = "tlsocks://alice@h:8043/?pin=" + linkPinA;
    // One pin is there already and eight more follow, which makes nine, one over the limit. All
    // are the same pin, so repeats count too. The text is 617 characters long, well below the size
    // limit, so the length cannot be the reason given.
    for (int i = 0; i < 8; ++i)
        ninePins += "&pin=" + linkPinA;
    // Several rows sit just past a limit: 256 bytes of user name, port 65536, nine pins. The row
    // with a NUL appends it as a char, because a literal turned into a std::string would end
    // there. The over-long row also has a malformed pin, so its expected reason shows that the
    // size is checked first.
    const struct
    {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"empty", "", "empty"},
        {"over-long", good + std::string(ServerLink::maxSize, 'x'), "longer than 2048 characters"},
        {"wrong scheme", "https://alice@h:8043" + tail, "not a tlsocks:// link"},
        {"upper-case scheme", "TLSOCKS://alice@h:8043" + tail, "not a tlsocks:// link"},
        {"no user", "tlsocks://h:8043" + tail, "no user name: USER@ goes before the host"},
        {"empty user", "tlsocks://@h:8043" + tail, "no user name: USER@ goes before the host"},
        {"password", "tlsocks://alice:s3cret@h:8043" + tail, "a link must not carry a password, only USER@"},
        {"empty password", "tlsocks://alice:@h:8043" + tail, "a link must not carry a password, only USER@"},
        {"unencoded user", "tlsocks://al+ice@h:8043" + tail, "the user name must be percent-encoded (RFC 3986)"},
        {"broken escape", "tlsocks://al%4@h:8043" + tail, "the user name must be percent-encoded (RFC 3986)"},
        {"user too long", "tlsocks://" + std::string(256, 'u') + "@h:8043" + tail,
         "the user name is longer than 255 bytes"},
        {"unencoded @", "tlsocks://a@b@h:8043" + tail, "an '@' in the user name must be written %40"},
        {"no port", "tlsocks://alice@h" + tail, "no port"},
        {"empty port", "tlsocks://alice@h:" + tail, "the port must be a number from 1 to 65535"},
        {"port zero", "tlsocks://alice@h:0" + tail, "the port must be a number from 1 to 65535"},
        {"port too big", "tlsocks://alice@h:65536" + tail, "the port must be a number from 1 to 65535"},
        {"leading zero", "tlsocks://alice@h:08043" + tail, "the port must be a number from 1 to 65535"},
        {"signed port", "tlsocks://alice@h:+8043" + tail, "the port must be a number from 1 to 65535"},
        {"IPv6 unbracketed", "tlsocks://alice@::1:8043" + tail, "an IPv6 address must be written in brackets"},
        {"IPv4 in brackets", "tlsocks://alice@[127.0.0.1]:8043" + tail,
         "the host in brackets must be an IPv6 address"},
        {"IPv6 with a scope", "tlsocks://alice@[fe80::1%25eth0]:8043" + tail,
         "the host in brackets must be an IPv6 address"},
        {"NUL in brackets", std::string("tlsocks://alice@[::1") + '\0' + "]:8043" + tail,
         "the host in brackets must be an IPv6 address"},
        {"bad host", "tlsocks://alice@h%41:8043" + tail, "the host must be a host name or an IP address"},
        {"no pin", "tlsocks://alice@h:8043", "no pin: /?pin=sha256%3A... goes after the port"},
        {"no pin, a slash", "tlsocks://alice@h:8043/", "no pin: /?pin=sha256%3A... goes after the port"},
        {"no slash", "tlsocks://alice@h:8043?pin=" + linkPinA, "expected /?pin= after the port"},
        {"a path", "tlsocks://alice@h:8043/x?pin=" + linkPinA, "expected /?pin= after the port"},
        {"bad pin", "tlsocks://alice@h:8043/?pin=sha256%3Aabc",
         "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link writes it"},
        {"unencoded pin", "tlsocks://alice@h:8043/?pin=" + pinA,
         "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link writes it"},
        {"empty pin", "tlsocks://alice@h:8043/?pin=",
         "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link writes it"},
        {"unknown parameter", good + "&sni=h", "an unknown parameter, only pin= is taken"},
        {"empty parameter", good + "&", "an empty parameter"},
        {"trailing garbage", good + " x",
         "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link writes it"},
        {"a fragment", good + "#top",
         "a pin must be sha256: and 44 base64 characters, percent-encoded as tlsocks --print-link writes it"},
        {"too many pins", ninePins, "more than 8 pins"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerLink link;
        const char* why = ServerLink::parse(c.text, link);
        // Stops the test before a null pointer is turned into a std::string on the next line.
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(std::string(why), c.reason);
        // A refusal must leave the caller's link empty, even when it comes late, as with the ninth
        // pin after eight good ones. The port is not looked at here.
        EXPECT_TRUE(link.host.empty() && link.pins.empty() && link.userName.empty());
    }
    // If the good link were itself refused, the rows built on it could fail for the wrong cause
    // and still look right.
    ServerLink link;
    EXPECT_EQ(ServerLink::parse(good, link), nullptr); // the base of the refused ones is good
}

// What a refusal shows of a link: never a password, wherever it was put.
TEST(ServerLink, ShownTextHidesPasswordsAndOtherValues)
{
    // The password runs up to the last '@' before the host, so "s3c@r/et" is hidden whole,
    // although it contains both '@' and '/'. Text without a scheme is covered too. Among the
    // parameters pin values stay readable and the value of password is replaced. A text of 400
    // characters is cut to 300 plus "...".
    const struct
    {
        // Need not be a valid link: the function takes whatever was typed, including texts that
        // parse would refuse.
        std::string text;
        std::string shown;
    } cases[] = {
        {"tlsocks://alice:s3cret@h:8043/?pin=x", "tlsocks://alice:...@h:8043/?pin=x"},
        {"tlsocks://alice:s3c@r/et@h:8043/?pin=x", "tlsocks://alice:...@h:8043/?pin=x"},
        {"https://alice:s3cret@h:8043/", "https://alice:...@h:8043/"},
        {"alice:s3cret@h", "alice:...@h"},
        {"tlsocks://alice@h:8043/?pin=x&password=s3cret&pin=y", "tlsocks://alice@h:8043/?pin=x&password=...&pin=y"},
        {"tlsocks://alice@h:8043/?pin=x", "tlsocks://alice@h:8043/?pin=x"},
        {std::string(400, 'x'), std::string(300, 'x') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerLink::shown(c.text), c.shown) << c.text;
}
