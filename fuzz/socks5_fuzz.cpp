// Arbitrary client bytes through the server's SOCKS5 dialogue: the very
// state machine the session drives, fed the same way. Every step is checked
// against the wire rules written out here on their own, so a wrong decision
// is a crash, not only a memory error.
//
// Input: one flag byte (bit 0 admits no-auth, bit 1 reads method lists,
// bit 2 feeds the client's bytes one at a time instead of all at once, bit 3
// passes a client that is not SOCKS5 on instead of refusing it, bit 4 reads
// a request that carries an IPv6 address, bit 5 reads a UDP ASSOCIATE), the
// configured user name and password (a length byte and the bytes each),
// then the bytes the client sends.

#include "Require.hpp"
#include "socks5/ServerDialogue.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace
{
using socks5::ServerDialogue;
using Want = ServerDialogue::Want;
using Bytes = std::vector<std::uint8_t>;

bool contains(std::span<const std::uint8_t> methods, std::uint8_t m)
{
    return std::find(methods.begin(), methods.end(), m) != methods.end();
}

/// The client's bytes, handed to the dialogue as it asks for them.
class Client
{
public:
    Client(std::span<const std::uint8_t> data, bool byteByByte) : data(data), byteByByte(byteByByte) {}

    /// Feeds the dialogue until the message it reads is complete; false when
    /// the client sent no more. The dialogue must take exactly what it asked
    /// for, never a byte of the next message.
    bool complete(ServerDialogue& dialogue)
    {
        while (dialogue.want() == Want::read)
        {
            const std::size_t need = dialogue.need();
            REQUIRE(need > 0);
            if (position == data.size())
                return false;
            const std::size_t offered = byteByByte ? 1 : data.size() - position;
            const std::size_t taken = dialogue.feed(data.subspan(position, offered));
            REQUIRE(taken == std::min(offered, need));
            position += taken;
            read.insert(read.end(), data.begin() + static_cast<std::ptrdiff_t>(position - taken),
                        data.begin() + static_cast<std::ptrdiff_t>(position));
        }
        return true;
    }

    /// What the dialogue has taken since the last call.
    Bytes taken()
    {
        Bytes out;
        out.swap(read);
        return out;
    }

private:
    std::span<const std::uint8_t> data;
    const bool byteByByte;
    std::size_t position = 0;
    Bytes read;
};

bool is(const ServerDialogue& d, Want want, Bytes output)
{
    return d.want() == want && Bytes(d.output().begin(), d.output().end()) == output;
}

/// Greeting and method list: true when a method was selected and sent.
bool negotiate(ServerDialogue& d, Client& client, bool allowNoAuth, bool acceptMethodLists, bool passOn,
               bool& login)
{
    if (!client.complete(d))
        return false;
    const Bytes g = client.taken();
    const Bytes refused{0x05, 0xFF};
    REQUIRE(g.size() >= 3);
    if (passOn && g[0] != 0x05)
    {
        // Passed on with exactly the bytes read, none beyond them.
        REQUIRE(d.want() == Want::passOn && Bytes(d.taken().begin(), d.taken().end()) == g);
        return false;
    }
    std::span<const std::uint8_t> methods = std::span(g).subspan(2);
    const bool list = g[0] == 0x05 && g[1] > 1 && acceptMethodLists;
    REQUIRE(g.size() == (list ? 2u + g[1] : 3u));
    if (g[0] != 0x05 || (g[1] != 1 && !list))
        {
        REQUIRE(is(d, Want::refuse, refused) && d.refused() == ServerDialogue::Refused::greeting);
        return false;
    }
    if (contains(methods, 0x02))
    {
        REQUIRE(is(d, Want::send, {0x05, 0x02}) && d.step() == Step::sendServerVersion);
        login = true;
    }
    else if (allowNoAuth && contains(methods, 0x00))
    {
        REQUIRE(is(d, Want::send, {0x05, 0x00}) && d.step() == Step::sendServerVersionNoAuth);
        login = false;
    }
    else
    {
        REQUIRE(is(d, Want::refuse, refused));
        return false;
    }
    d.sent();
    return true;
}

bool logIn(ServerDialogue& d, Client& client, const std::string& user, const std::string& password)
{
    const auto expected = socks5::buildLoginRequest(user, password);
    if (!client.complete(d))
        return false;
    Bytes received = client.taken();
    if (received[0] != 0x01)
    {
        REQUIRE(received.size() == 2 && d.want() == Want::close);
        return false;
    }
    // Read by the lengths it carries: VER, ULEN, UNAME, PLEN, PASSWD.
    REQUIRE(received.size() >= 3u + received[1] && received.size() == 3u + received[1] + received[2u + received[1]]);
    REQUIRE(d.want() == Want::checkLogin && d.step() == Step::checkLogin);
    REQUIRE(Bytes(d.login().begin(), d.login().end()) == received);
    REQUIRE(d.userName() == std::string(received.begin() + 2, received.begin() + 2 + received[1]));
    REQUIRE(d.password() == std::string(received.end() - received[2u + received[1]], received.end()));
    const bool match = socks5::loginMatches(expected, d.login());
    REQUIRE(match == (expected == received));
    d.loginChecked(match);
    REQUIRE(d.login().empty());
    if (!match)
    {
        REQUIRE(is(d, Want::refuse, {0x01, 0x01}) && d.refused() == ServerDialogue::Refused::login);
        return false;
    }
    REQUIRE(is(d, Want::send, {0x01, 0x00}) && d.step() == Step::sendAuthStatus);
    d.sent();
    return true;
}

void request(ServerDialogue& d, Client& client, bool acceptIpv6, bool acceptUdp)
{
    REQUIRE(d.want() == Want::read && d.step() == Step::readConnectRequest && d.need() == 5);
    if (!client.complete(d))
        return;
    const Bytes r = client.taken();
    const bool socks5Connect = r[0] == 0x05 && (r[1] == 0x01 || (r[1] == 0x03 && acceptUdp)) && r[2] == 0x00;
    if (!socks5Connect || (r[3] != 0x01 && r[3] != 0x03 && !(r[3] == 0x04 && acceptIpv6)))
    {
        // Refused at the head: a command or address type not served gets
        // the reply that says so, anything that is no SOCKS5 request none.
        REQUIRE(r.size() == 5 && d.want() == Want::refuse && d.refused() == ServerDialogue::Refused::request);
        const std::uint8_t code = r[0] != 0x05                   ? 0
                                  : r[1] == 0x02 || (r[1] == 0x03 && !acceptUdp) ? 0x07
                                  : !socks5Connect               ? 0x01
                                                                 : 0x08;
        const Bytes reply = code == 0 ? Bytes{} : Bytes{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        REQUIRE(Bytes(d.output().begin(), d.output().end()) == reply);
        return;
    }
    // VER CMD RSV ATYP, the address by its length (LEN and the name, 4 or
    // 16 bytes), the port: not a byte more.
    REQUIRE(r.size() == (r[3] == 0x03 ? 7u + r[4] : r[3] == 0x04 ? 22u : 10u));
    REQUIRE(d.step() == (r[3] == 0x03 ? Step::readConnectRequestPart2 : Step::readConnectRequestPart2IpAddress));
    REQUIRE(d.want() == Want::request);
    const ServerDialogue::Request& asked = d.request();
    const std::size_t portAt = r.size() - 2;
    REQUIRE(asked.command == static_cast<socks5::Command>(r[1]));
    REQUIRE(asked.destination.port == r[portAt] * 256 + r[portAt + 1]);
    // The reply is the request repeated, with REP 0 in place of CMD.
    Bytes expected = r;
    expected[1] = 0x00;
    if (r[3] == 0x03)
    {
        REQUIRE(asked.addressType == socks5::AddressType::domainName);
        REQUIRE(asked.destination.host == std::string(r.begin() + 5, r.begin() + 5 + r[4]));
        REQUIRE(socks5::buildDomainReply(asked.destination) == expected);
        return;
    }
    if (r[3] == 0x04)
    {
        REQUIRE(asked.addressType == socks5::AddressType::ipv6);
        REQUIRE(std::equal(asked.ipv6.begin(), asked.ipv6.end(), r.begin() + 4, r.begin() + 20));
        // The text names the same address, in the form inet_ntop writes.
        char text[INET6_ADDRSTRLEN] = {};
        REQUIRE(inet_ntop(AF_INET6, asked.ipv6.data(), text, sizeof text) != nullptr);
        REQUIRE(asked.destination.host == text);
        REQUIRE(socks5::buildIpv6Reply(asked.ipv6, asked.destination.port) == expected);
        return;
    }
    REQUIRE(asked.addressType == socks5::AddressType::ipv4);
    REQUIRE((asked.ipv4 == Ipv4Bytes{r[4], r[5], r[6], r[7]}));
    // The dotted text names the same address, in its canonical form.
    in_addr parsed{};
    REQUIRE(asked.destination.host.size() <= 15 && inet_pton(AF_INET, asked.destination.host.c_str(), &parsed) == 1);
    REQUIRE(std::equal(asked.ipv4.begin(), asked.ipv4.end(), reinterpret_cast<const std::uint8_t*>(&parsed)));
    REQUIRE(socks5::buildIpv4Reply(asked.ipv4, asked.destination.port) == expected);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    if (input.size() < 3)
        return 0;
    const bool allowNoAuth = input[0] & 0x01;
    const bool acceptMethodLists = input[0] & 0x02;
    const bool byteByByte = input[0] & 0x04;
    const bool passOn = input[0] & 0x08;
    const bool acceptIpv6 = input[0] & 0x10;
    const bool acceptUdp = input[0] & 0x20;
    // Credentials as the operator may set them: 1 to 255 bytes each.
    std::size_t at = 1;
    auto credential = [&](std::string& out) {
        if (at >= input.size() || input[at] == 0 || input.size() - at - 1 < input[at])
            return false;
        out.assign(input.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   input.begin() + static_cast<std::ptrdiff_t>(at + 1 + input[at]));
        at += 1 + input[at];
        return true;
    };
    std::string user, password;
    if (!credential(user) || !credential(password))
        return 0;

    ServerDialogue dialogue({allowNoAuth, acceptMethodLists, passOn, acceptIpv6, acceptUdp});
    REQUIRE(dialogue.want() == Want::read && dialogue.step() == Step::readClientVersion);
    Client client(input.subspan(at), byteByByte);
    bool login = false;
    if (!negotiate(dialogue, client, allowNoAuth, acceptMethodLists, passOn, login))
        return 0;
    if (login && !logIn(dialogue, client, user, password))
        return 0;
    request(dialogue, client, acceptIpv6, acceptUdp);
    return 0;
}
