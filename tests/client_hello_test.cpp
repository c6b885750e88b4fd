// The server name a client asks for, read from the first bytes of its
// connection before anything answers it: real hellos of the TLS library in
// any framing, bytes that are no hello, and names that are no host names.
#include "net/ClientHello.hpp"
#include "net/PreTls.hpp"

#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using clienthello::Status;

/// The handshake message of a hello sent as one record, sent again as
/// records of `size` bytes each.
Bytes reframed(const Bytes& records, std::size_t size)
{
    const std::size_t length = static_cast<std::size_t>(records[3]) << 8 | records[4];
    const Bytes message(records.begin() + 5, records.begin() + 5 + static_cast<std::ptrdiff_t>(length));
    Bytes out;
    for (std::size_t at = 0; at < message.size(); at += size)
    {
        const std::size_t part = std::min(size, message.size() - at);
        out.insert(out.end(), {0x16, 0x03, 0x01, static_cast<std::uint8_t>(part >> 8),
                               static_cast<std::uint8_t>(part & 0xFF)});
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + part));
    }
    return out;
}

void put16(Bytes& out, std::size_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

/// A minimal hello whose extensions are `extensions` (type, length and data
/// each), in one record.
Bytes handmadeHello(const Bytes& extensions)
{
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x11); // random
    body.push_back(0);                 // no session ID
    body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    Bytes message = {0x01, 0x00};
    put16(message, body.size());
    message.insert(message.end(), body.begin(), body.end());
    Bytes record = {0x16, 0x03, 0x01};
    put16(record, message.size());
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

/// A server_name extension naming `name` as a host name.
Bytes serverNameExtension(const std::string& name)
{
    Bytes extension = {0x00, 0x00};
    put16(extension, name.size() + 5);
    put16(extension, name.size() + 3);
    extension.push_back(0); // host_name
    put16(extension, name.size());
    extension.insert(extension.end(), name.begin(), name.end());
    return extension;
}

TEST(ClientHello, NamesTheServerARealClientAsksForInAnyFraming)
{
    const struct
    {
        const char* sent;
        int maxVersion;
        const char* read;
    } cases[] = {
        {"pass.example", 0, "pass.example"},
        {"pass.example", TLS1_2_VERSION, "pass.example"},
        {"Pass.EXAMPLE.", 0, "pass.example"},
        {nullptr, 0, ""},
    };
    for (const auto& c : cases)
    {
        TlsHello hello;
        hello.serverName = c.sent;
        hello.maxVersion = c.maxVersion;
        hello.alpn = "\x02h2\x08http/1.1";
        const Bytes oneRecord = clientHelloBytes(hello);
        ASSERT_GT(oneRecord.size(), 100u);
        for (const Bytes& sent : {oneRecord, reframed(oneRecord, 100), reframed(oneRecord, 1)})
        {
            SCOPED_TRACE(std::string(c.sent ? c.sent : "(none)") + ", " + std::to_string(sent.size()) + " bytes");
            const auto whole = clienthello::peek(sent);
            EXPECT_EQ(whole.status, Status::complete);
            EXPECT_EQ(whole.name, c.read);
            for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{9}, sent.size() / 2,
                                    sent.size() - 1})
                EXPECT_EQ(clienthello::peek(std::span(sent).first(cut)).status, Status::incomplete) << cut;
            // Whatever follows the hello (the client's next flight) changes nothing.
            Bytes more = sent;
            more.insert(more.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
            EXPECT_EQ(clienthello::peek(more).name, c.read);
        }
    }
}

TEST(ClientHello, BytesThatAreNoHelloAreToldAtOnce)
{
    const Bytes real = clientHelloBytes({});
    Bytes serverHello = real;
    serverHello[5] = 0x02;
    Bytes cutBody = handmadeHello(serverNameExtension("pass.example"));
    cutBody[4] = static_cast<std::uint8_t>(cutBody[4] - 2); // record shorter than the message says...
    cutBody.resize(cutBody.size() - 2);                     // ...and then the rest never a record
    cutBody.insert(cutBody.end(), {0x17, 0x03, 0x03, 0x00, 0x02, 0x00, 0x00});
    Bytes extensionOverrun = handmadeHello(serverNameExtension("pass.example"));
    extensionOverrun[extensionOverrun.size() - 18] = 0x7F; // the server_name extension's length
    Bytes hugeMessage = real;
    hugeMessage[6] = 0x01; // a hello of 65,536 bytes and more
    const struct
    {
        const char* name;
        Bytes sent;
    } cases[] = {
        {"SOCKS5 greeting", bytes({0x05, 0x01, 0x00})},
        {"HTTP request", bytes("GET / HTTP/1.1\r\n")},
        {"alert record", bytes({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28})},
        {"handshake record of SSL 2 version", bytes({0x16, 0x02})},
        {"empty record", bytes({0x16, 0x03, 0x01, 0x00, 0x00})},
        {"record over 16384 bytes", bytes({0x16, 0x03, 0x01, 0x40, 0x01})},
        {"server hello", serverHello},
        {"record ends, then no handshake record", cutBody},
        {"extension longer than the list", extensionOverrun},
        {"hello longer than looked at", hugeMessage},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clienthello::peek(c.sent).status, Status::other) << c.name;

    // A start that never ends within the bound is no hello either.
    Bytes endless = bytes({0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0xFF, 0xFF});
    endless.resize(clienthello::maxPeekSize, 0);
    EXPECT_EQ(clienthello::peek(std::span(endless).first(endless.size() - 1)).status, Status::incomplete);
    EXPECT_EQ(clienthello::peek(endless).status, Status::other);
}

TEST(ClientHello, OnlyAHostNameNamesAServer)
{
    const struct
    {
        std::string sent;
        std::string read;
    } cases[] = {
        {"UPPER.Example", "upper.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"_service.example", "_service.example"},
        {"a b.example", ""},
        {std::string("a\0b.example", 11), ""},
        {"a..b", ""},
        {".", ""},
        {"ex\xff" "ample", ""},
        {"a/b", ""},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sent.substr(0, 40));
        const auto peeked = clienthello::peek(handmadeHello(serverNameExtension(c.sent)));
        EXPECT_EQ(peeked.status, Status::complete);
        EXPECT_EQ(peeked.name, c.read);
        EXPECT_EQ(clienthello::normalName(c.sent), c.read);
    }
    // No extensions at all, and the name given twice.
    EXPECT_EQ(clienthello::peek(handmadeHello({})).name, "");
    Bytes twice = serverNameExtension("a.example");
    const Bytes second = serverNameExtension("b.example");
    twice.insert(twice.end(), second.begin(), second.end());
    EXPECT_EQ(clienthello::peek(handmadeHello(twice)).status, Status::other);
}
TEST(ClientHello, ALookWithNothingNewWaitsOnUntilThePeerEnds)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    TlsHello named;
    named.serverName = "pass.example";
    const Bytes hello = clientHelloBytes(named);
    const std::size_t half = hello.size() / 2;
    ASSERT_EQ(::send(ends[1], hello.data(), half, 0), static_cast<ssize_t>(half));

    std::size_t seen = 0;
    bool wait = false;
    EXPECT_EQ(pretls::peekClientHello(ends[0], seen, wait).status, Status::incomplete);
    EXPECT_TRUE(wait);
    EXPECT_EQ(seen, half);
    // Woken again with nothing new (the event loop may say so): the peer is
    // still there, so the look waits on rather than giving up on the hello.
    EXPECT_EQ(pretls::peekClientHello(ends[0], seen, wait).status, Status::incomplete);
    EXPECT_TRUE(wait);
    // The rest arrives: the name, and nothing taken off the socket.
    const std::size_t rest = hello.size() - half;
    ASSERT_EQ(::send(ends[1], hello.data() + half, rest, 0), static_cast<ssize_t>(rest));
    const auto whole = pretls::peekClientHello(ends[0], seen, wait);
    EXPECT_EQ(whole.status, Status::complete);
    EXPECT_EQ(whole.name, "pass.example");
    EXPECT_FALSE(wait);
    Bytes left(hello.size() + 1);
    EXPECT_EQ(::recv(ends[0], left.data(), left.size(), MSG_DONTWAIT), static_cast<ssize_t>(hello.size()));

    // Half a hello and then the end of the peer's sending: all there will be.
    ASSERT_EQ(::send(ends[1], hello.data(), half, 0), static_cast<ssize_t>(half));
    seen = 0;
    EXPECT_EQ(pretls::peekClientHello(ends[0], seen, wait).status, Status::incomplete);
    ::shutdown(ends[1], SHUT_WR);
    EXPECT_EQ(pretls::peekClientHello(ends[0], seen, wait).status, Status::other);
    EXPECT_FALSE(wait);
    ::close(ends[0]);
    ::close(ends[1]);
}
} // namespace
