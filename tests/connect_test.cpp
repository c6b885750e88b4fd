// tlsocks-connect against the real server, both in-process: local SOCKS5
// clients in clear, the server behind TLS with its certificate checked,
// loopback destinations behind the server.
#include "common/StartupError.hpp"
#include "connect/ConnectCommandLine.hpp"
#include "net/PublicKeyPin.hpp"
#include "support/ConnectRunner.hpp"
#include "support/LoopbackServer.hpp"
#include "support/PlainClient.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

namespace
{
std::string certFile(const std::string& name)
{
    return testCertDir() + "/" + name;
}

/// The server's files with the certificate and key of NAME.crt/NAME.key.
TlsFiles serverFiles(const std::string& name)
{
    return TlsFiles{certFile(name + ".crt"), certFile(name + ".key"), certFile("dh2048.pem")};
}


/// VER and REP of a reply.
Bytes replyHead(Bytes reply)
{
    reply.resize(std::min<std::size_t>(reply.size(), 2));
    return reply;
}

/// A CONNECT request naming the IPv6 address `text`.
Bytes connectIpv6(const char* text, std::uint16_t port)
{
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(AF_INET6, text, address.data());
    return socks5client::connectIpv6(address, port);
}

/// Whether ::1 can be bound: containers may run with IPv6 switched off.
bool ipv6LoopbackUsable()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

/// Sends all of `out` while reading as many bytes back, so neither side's
/// buffers can stall the other.
Bytes echoThrough(PlainClient& client, const Bytes& out)
{
    std::thread writer([&] { client.send(out); });
    Bytes back = client.read(out.size());
    writer.join();
    return back;
}
} // namespace

// Each request form, carried byte for byte both ways through an echo
// destination; the reply names the address in the form the client asked in.
// IPv6 addresses travel to the server as text, which it takes without asking
// a name server.
TEST(Connect, RelaysEachRequestFormByteForByte)
{
    ProxyRunner proxy;
    ConnectRunner connect(testConnectSettings(proxy.port()));
    LoopbackServer echo4(LoopbackServer::echo());
    const bool ipv6 = ipv6LoopbackUsable();
    std::optional<LoopbackServer> echo6;
    if (ipv6)
        echo6.emplace(LoopbackServer::echo(), "::1");
    const struct
    {
        const char* name;
        Bytes request;
    } cases[] = {
        {"domain", socks5client::connectDomain("echo.test", echo4.port())},
        {"IPv4", socks5client::connectIpv4(0x7F000001, echo4.port())},
        {"IPv6", connectIpv6("::1", echo6 ? echo6->port() : 9)},
        {"IPv4-mapped IPv6", connectIpv6("::ffff:127.0.0.1", echo4.port())},
    };
    const Bytes data = randomBytes(1 << 20, 7);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!ipv6 && c.name == std::string("IPv6"))
        {
            // The IPv4-mapped case still carries the IPv6 form end to end.
            std::cout << "[ NOTE     ] no IPv6 loopback here: the ::1 case is left out\n";
            continue;
        }
        PlainClient client(connect.port());
        ASSERT_EQ(client.connect(c.request), socks5client::replyTo(c.request));
        EXPECT_EQ(echoThrough(client, data), data);
    }
    const auto asked = proxy.dns().askedNames();
    EXPECT_FALSE(asked.empty());
    for (const auto& name : asked)
        EXPECT_EQ(name, "echo.test") << "only the domain form may reach a name server";
    EXPECT_TRUE(connect.lines().empty());
    EXPECT_EQ(connect.stats().relayed.load(), std::size(cases) - (ipv6 ? 0 : 1));
}

// A browser's many short connections: the first makes a full handshake with
// the server, the rest resume its session from the ticket it gave, whichever
// side ends each relay (a connection that ends without a closure alert of
// its own makes the TLS library drop the session it belongs to), and whether
// or not the server gives a new ticket on a resumed connection (with keys of
// a --ticket-key-file it may take the last one again).
TEST(Connect, ResumesTheServersSession)
{
    LoopbackServer echo(LoopbackServer::echo());
    LoopbackServer closing(LoopbackServer::closeAtOnce());
    const TempDir dir;
    const std::string keyFile = dir.write("ticket-keys", std::string(107, 'A') + "=\n");
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    const struct
    {
        const char* name;
        std::uint16_t destination;
        bool serverEnds;
        bool ticketKeyFile;
    } cases[] = {
        {"the local client ends", echo.port(), false, false},
        {"the server ends", closing.port(), true, false},
        {"the server ends, tickets from a key file", closing.port(), true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TlsFiles files = serverFiles("server");
        if (c.ticketKeyFile)
            files.ticketKeys = keyFile;
        ProxyRunner proxy(testSettings(), files);
        ConnectRunner connect(testConnectSettings(proxy.port()));
        const Bytes request = socks5client::connectIpv4(0x7F000001, c.destination);
        for (int i = 0; i < 3; ++i)
        {
            PlainClient client(connect.port());
            ASSERT_EQ(client.connect(request), socks5client::replyTo(request));
            if (c.serverEnds)
                ASSERT_TRUE(client.ended());
            else
                ASSERT_EQ(echoThrough(client, bytes("ping")), bytes("ping"));
        }
        EXPECT_EQ(connect.stats().fullHandshakes.load(), 1u);
        EXPECT_EQ(connect.stats().resumedHandshakes.load(), 2u);
    }
}

// Every way the road to the server can fail: the local client gets a SOCKS5
// failure reply at once, and exactly one line says which, never with the
// password in it.
TEST(Connect, EachFailureGivesAFailureReplyAndOneLine)
{
    LoopbackServer echo(LoopbackServer::echo());
    RefusingPort closed;
    const std::string otherPin = pin::ofCertificateFile(certFile("issued.crt"));
    const std::string expiredPin = pin::ofCertificateFile(certFile("expired.crt"));
    const struct
    {
        const char* name;
        std::string serverCertificate; // empty: no server at all
        std::function<void(ConnectSettings&)> change;
        std::string line; // what the line must contain
    } cases[] = {
        {"wrong pin", "server", [&](ConnectSettings& s) { s.pins = {*pin::parse(otherPin)}; },
         "certificate refused: its public key " + pin::ofCertificateFile(certFile("server.crt")) + " is not pinned"},
        {"self-signed, no pin", "server", [](ConnectSettings& s) { s.pins.clear(); },
         "certificate refused: self-signed certificate"},
        {"wrong CA", "issued", [](ConnectSettings& s) { s.pins.clear(), s.caFile = certFile("other-ca.crt"); },
         "certificate refused: unable to get local issuer certificate"},
        {"wrong name", "issued",
         [](ConnectSettings& s) { s.pins.clear(), s.caFile = certFile("ca.crt"), s.serverName = "proxy.example"; },
         "certificate refused: it is not for proxy.example"},
        {"wrong address", "issued",
         [](ConnectSettings& s) { s.pins.clear(), s.caFile = certFile("ca.crt"), s.serverName = "127.0.0.2"; },
         "certificate refused: it is not for 127.0.0.2"},
        {"expired", "expired", [](ConnectSettings& s) { s.pins.clear(), s.caFile = certFile("ca.crt"); },
         "certificate refused: certificate has expired"},
        {"expired, pinned", "expired", [&](ConnectSettings& s) { s.pins = {*pin::parse(expiredPin)}; },
         "certificate refused: certificate has expired"},
        {"pin and CA, wrong pin", "issued",
         [&](ConnectSettings& s) { s.pins = {*pin::parse(expiredPin)}, s.caFile = certFile("ca.crt"); },
         "certificate refused: its public key " + otherPin + " is not pinned"},
        {"wrong password", "server", [](ConnectSettings& s) { s.password = "wrong horse"; },
         "login as 'alice' refused: wrong user name or password"},
        {"unreachable server", "", {}, "unreachable: Connection refused"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<ProxyRunner> proxy;
        if (!c.serverCertificate.empty())
            proxy.emplace(testSettings(), serverFiles(c.serverCertificate));
        ConnectSettings settings = testConnectSettings(proxy ? proxy->port() : closed.port());
        if (c.change)
            c.change(settings);
        ConnectRunner connect(settings);
        PlainClient client(connect.port());
        const Bytes request = socks5client::connectIpv4(0x7F000001, echo.port());
        EXPECT_EQ(client.connect(request), bytes({0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(client.ended());
        ASSERT_TRUE(connect.waitForLines(1));
        const auto lines = connect.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(testPassword), std::string::npos);
        EXPECT_EQ(lines[0].find(settings.password), std::string::npos);
        EXPECT_EQ(connect.stats().relayed.load(), 0u);
    }
    EXPECT_EQ(echo.accepted(), 0u) << "no failed session may reach the destination";
}

// At a server that asks for client certificates: with its login by
// certificate the certificate alone logs in, and without it the password
// login follows the certificate; a missing or foreign certificate is refused
// in the handshake (TLS 1.3 says so after the client's side of it, with the
// first read), and the line says which.
TEST(Connect, LogsInWithItsCertificateAtTheServer)
{
    LoopbackServer echo(LoopbackServer::echo());
    const struct
    {
        const char* name;
        bool serverLoginByCertificate;
        std::string certificate; // NAME.crt and NAME.key; empty: none
        bool password;           // tlsocks-connect logs in with a password too
        std::string line;        // empty: relayed; else what the failure line holds
    } cases[] = {
        {"certificate alone", true, "client", false, ""},
        {"certificate and password", false, "client", true, ""},
        {"certificate and password, either would do", true, "client", true, ""},
        {"no certificate", true, "", true, "wants a client certificate (--cert and --key): "},
        {"certificate of another CA", true, "client-other", false, "refused the client certificate: "},
        {"certificate alone, a password wanted", false, "client", false,
         "refused the greeting: it does not take a login by certificate (no authentication)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProxySettings serverSettings = testSettings();
        serverSettings.clientCertificates = true;
        serverSettings.loginByCertificate = c.serverLoginByCertificate;
        serverSettings.errorReplies = true;
        TlsFiles files = serverFiles("server");
        files.clientCa = certFile("ca.crt");
        ProxyRunner proxy(serverSettings, files);
        ConnectSettings settings = testConnectSettings(proxy.port());
        if (!c.password)
            settings.userName.clear(), settings.password.clear();
        if (!c.certificate.empty())
            settings.certFile = certFile(c.certificate + ".crt"), settings.keyFile = certFile(c.certificate + ".key");
        ConnectRunner connect(settings);
        PlainClient client(connect.port());
        const Bytes request = socks5client::connectIpv4(0x7F000001, echo.port());
        if (c.line.empty())
        {
            ASSERT_EQ(client.connect(request), socks5client::replyTo(request));
            EXPECT_EQ(echoThrough(client, bytes("ping")), bytes("ping"));
            EXPECT_TRUE(connect.lines().empty()) << connect.lines()[0];
            continue;
        }
        EXPECT_EQ(replyHead(client.connect(request)), bytes({0x05, 0x01}));
        ASSERT_TRUE(connect.waitForLines(1));
        EXPECT_NE(connect.lines()[0].find(c.line), std::string::npos) << connect.lines()[0];
        EXPECT_EQ(connect.stats().relayed.load(), 0u);
    }
}

// With the server's --error-replies, its refusal of the request reaches the
// local client as the same reply code.
TEST(Connect, PassesTheServersRefusalOn)
{
    ProxySettings serverSettings = testSettings();
    serverSettings.errorReplies = true;
    ProxyRunner proxy(serverSettings);
    ConnectRunner connect(testConnectSettings(proxy.port()));
    RefusingPort closed;
    PlainClient client(connect.port());
    EXPECT_EQ(replyHead(client.connect(connectIpv6("::ffff:127.0.0.1", closed.port()))),
              bytes({0x05, 0x05}));
    ASSERT_TRUE(connect.waitForLines(1));
    EXPECT_NE(connect.lines()[0].find("connection refused"), std::string::npos) << connect.lines()[0];
}

// A local login: required of every local client once configured.
TEST(Connect, LocalLoginIsRequiredWhenConfigured)
{
    ProxyRunner proxy;
    ConnectSettings settings = testConnectSettings(proxy.port());
    settings.localUserName = "bob";
    settings.localPassword = "local secret";
    ConnectRunner connect(settings);
    LoopbackServer echo(LoopbackServer::echo());
    const Bytes request = socks5client::connectIpv4(0x7F000001, echo.port());
    {
        PlainClient client(connect.port());
        ASSERT_TRUE(client.send(socks5client::greeting(0x00)));
        EXPECT_EQ(client.read(2), bytes({0x05, 0xFF}));
        EXPECT_TRUE(client.ended());
    }
    {
        PlainClient client(connect.port());
        ASSERT_TRUE(client.send(socks5client::greeting(0x02)));
        EXPECT_EQ(client.read(2), bytes({0x05, 0x02}));
        ASSERT_TRUE(client.send(socks5client::login("bob", "wrong")));
        EXPECT_EQ(client.read(2), bytes({0x01, 0x01}));
        EXPECT_TRUE(client.ended());
    }
    {
        PlainClient client(connect.port());
        ASSERT_TRUE(client.send(concat({bytes({0x05, 0x02, 0x00, 0x02}), socks5client::login("bob", "local secret")})));
        EXPECT_EQ(client.read(4), bytes({0x05, 0x02, 0x01, 0x00}));
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(client.read(request.size()), socks5client::replyTo(request));
        EXPECT_EQ(echoThrough(client, bytes("hello")), bytes("hello"));
    }
    ASSERT_TRUE(connect.waitForLines(2));
    for (const auto& line : connect.lines())
        EXPECT_EQ(line.find("local secret"), std::string::npos);
    EXPECT_EQ(connect.stats().relayed.load(), 1u);
}

// Requests the server would not serve are answered locally, without a
// connection to the server. (UDP ASSOCIATE goes to the server, which may
// serve it: connect_udp_test.cpp.)
TEST(Connect, RefusesOtherCommandsLocally)
{
    ProxyRunner proxy;
    ConnectRunner connect(testConnectSettings(proxy.port()));
    const struct
    {
        const char* name;
        Bytes request;
        std::uint8_t reply;
    } cases[] = {
        {"BIND", bytes({0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), 0x07},
        {"unknown address type", bytes({0x05, 0x01, 0x00, 0x05, 127, 0, 0, 1, 0, 80}), 0x08},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlainClient client(connect.port());
        EXPECT_EQ(replyHead(client.connect(c.request)), bytes({0x05, c.reply}));
        EXPECT_TRUE(client.ended());
    }
    EXPECT_EQ(connect.stats().fullHandshakes.load(), 0u);
    EXPECT_EQ(proxy.count("ProxySession Create"), 0u);
}

// A server that accepts the connection and never answers: the local client
// gets its failure reply once the server's time limit runs out.
TEST(Connect, GivesUpOnASilentServer)
{
    LoopbackServer silent([](Connection& c) { c.readToEnd(); });
    ConnectSettings settings = testConnectSettings(silent.port());
    settings.serverTimeout = std::chrono::seconds(1);
    ConnectRunner connect(settings);
    PlainClient client(connect.port());
    EXPECT_EQ(replyHead(client.connect(socks5client::connectIpv4(0x7F000001, 80))), bytes({0x05, 0x06}));
    ASSERT_TRUE(connect.waitForLines(1));
    EXPECT_NE(connect.lines()[0].find("no answer within 1 s"), std::string::npos) << connect.lines()[0];
}

// A pin is taken only in the form tlsocks --print-pin writes: anything else
// would pin no key at all, or another one than the user copied.
TEST(Connect, PinTextIsTakenOnlyInItsOneSpelling)
{
    const std::string good = "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const auto digest = pin::parse(good);
    ASSERT_TRUE(digest);
    EXPECT_EQ(pin::text(*digest), good);
    const char* const refused[] = {
        "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",         // no prefix
        "sha1:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",    // another digest
        "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF=",   // a character short
        "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",   // no padding
        "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=",  // unused bits set
        "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu!U=",  // not base64
        "sha256:47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=",  // URL-safe alphabet
    };
    for (const char* text : refused)
        EXPECT_FALSE(pin::parse(text)) << text;
}

/// tlsocks-connect's command line, ARGS after the program's name, with an
/// environment of its own.
ConnectOptions parseConnect(std::vector<std::string> args, const std::map<std::string, std::string>& variables)
{
    args.insert(args.begin(), "tlsocks-connect");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const EnvironmentLookup environment = [&](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    };
    return parseConnectCommandLine(static_cast<int>(args.size()), argv.data(), environment);
}

// Who logs in at the server, by the command line: with --cert and no user
// name from an option or the environment the certificate stands for the
// login; a user name (or a password file, which wants one) means the login
// by password as ever.
TEST(Connect, CertificateStandsForTheLoginOnlyWithoutAUserName)
{
    using Environment = std::map<std::string, std::string>;
    const Environment password{{"TLSOCKS_PASSWORD", "pw"}};
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        Environment environment;
        std::string user; // the login's user name; "refused": start-up is refused
        bool byCertificate;
    } cases[] = {
        {"certificate alone", {"--cert", "c.crt", "--key", "c.key"}, {}, "", true},
        {"certificate and --user", {"--cert", "c.crt", "--key", "c.key", "--user", "bob"}, password, "bob", false},
        {"certificate and TLSOCKS_USER", {"--cert", "c.crt", "--key", "c.key"},
         {{"TLSOCKS_USER", "carol"}, {"TLSOCKS_PASSWORD", "pw"}}, "carol", false},
        {"certificate and a password file", {"--cert", "c.crt", "--key", "c.key", "--password-file", "pw"}, {},
         "refused", false},
        {"no certificate, no user", {}, password, "refused", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--server", "127.0.0.1:8043"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.user == "refused")
        {
            EXPECT_THROW(parseConnect(args, c.environment), StartupError);
            continue;
        }
        const auto settings = parseConnect(args, c.environment).settings;
        EXPECT_EQ(settings.userName, c.user);
        EXPECT_EQ(settings.loginByCertificate(), c.byCertificate);
        EXPECT_EQ(settings.password.empty(), c.byCertificate);
    }
}

// A LINK argument stands for --server, --pin and --user: it goes beside none
// of them, and its password comes from the file or the environment (on a
// terminal it would be asked for; the tests' standard input is none). No
// refusal shows a password.
TEST(Connect, LinkStandsForTheServerItsPinsAndTheUser)
{
    using Environment = std::map<std::string, std::string>;
    TempDir dir;
    const std::string passwordFile = dir.write("pw", "from file\n");
    const std::string pin = "sha256%3A47DEQpj8HBSa%2B%2FTImW%2B5JCeuQeRkm5NMpJWZG3hSuFU%3D";
    const std::string link = "tlsocks://al%20ice@[::1]:9443/?pin=" + pin + "&pin=" + pin;
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        Environment environment;
        std::string password; // empty: refused, with `says` in the refusal
        std::string says;
    } cases[] = {
        {"password file", {link, "--password-file", passwordFile}, {}, "from file", ""},
        {"link after the options", {"--password-file", passwordFile, link}, {{"TLSOCKS_USER", "bob"}}, "from file",
         ""},
        {"TLSOCKS_PASSWORD", {link}, {{"TLSOCKS_PASSWORD", "from env"}}, "from env", ""},
        {"no password, no terminal", {link}, {}, "",
         "no password: use --password-file FILE, set TLSOCKS_PASSWORD or run on a terminal, where it is asked for"},
        {"beside --server", {link, "--server", "127.0.0.1:8043"}, {{"TLSOCKS_PASSWORD", "hunter2"}}, "",
         "LINK 'tlsocks://al%20ice@[::1]:9443/?pin=" + pin + "&pin=" + pin +
             "': it names the server, the pins and the user, so --server cannot go beside it "
             "(see tlsocks-connect --help)"},
        {"beside --server, a long link", {link + "&pin=" + pin + "&pin=" + pin + "&pin=" + pin, "--server", "h:1"},
         {{"TLSOCKS_PASSWORD", "hunter2"}}, "", "...': it names the server, the pins and the user"},
        {"beside --pin", {"--pin", "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", link},
         {{"TLSOCKS_PASSWORD", "hunter2"}}, "", "so --pin cannot go beside it"},
        {"beside --user", {link, "--user", "bob"}, {{"TLSOCKS_PASSWORD", "hunter2"}}, "",
         "so --user cannot go beside it"},
        {"a password in it", {"tlsocks://alice:hunter2@h:1/?pin=" + pin}, {{"TLSOCKS_PASSWORD", "pw"}}, "",
         "LINK 'tlsocks://alice:...@h:1/?pin=" + pin +
             "': a link must not carry a password, only USER@ (see tlsocks-connect --help)"},
        {"malformed", {"tlsocks://alice@h/?pin=" + pin}, {{"TLSOCKS_PASSWORD", "hunter2"}}, "",
         "LINK 'tlsocks://alice@h/?pin=" + pin + "': no port (see tlsocks-connect --help)"},
        {"two links", {link, "tlsocks://alice:hunter2@h:1/?pin=" + pin}, {{"TLSOCKS_PASSWORD", "pw"}}, "",
         "unexpected argument 'tlsocks://alice:...@h:1/"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto parse = [&] { return parseConnect(c.args, c.environment); };
        if (c.password.empty())
        {
            try
            {
                parse();
                ADD_FAILURE() << "accepted";
            }
            catch (const StartupError& e)
            {
                EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
            }
            continue;
        }
        const ConnectOptions options = parse();
        EXPECT_EQ(options.settings.serverHost, "::1");
        EXPECT_EQ(options.settings.serverName, "::1");
        EXPECT_EQ(options.settings.serverPort, 9443);
        EXPECT_EQ(options.settings.pins.size(), 2u);
        EXPECT_EQ(options.settings.userName, "al ice");
        EXPECT_EQ(options.settings.password, c.password);
        EXPECT_FALSE(options.askPassword);
    }
}
