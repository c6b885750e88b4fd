// How the operator's options, environment and password file become settings.
#include "app/CommandLine.hpp"
#include "common/StartupError.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <map>

namespace
{
// One run of the program as data: its arguments and environment go through parseCommandLine
// without touching the real process. parse() returns the settings and lets a refusal throw, while
// refusal() turns that exception into text, so a test can check either result of the same input.
struct Invocation
{
    // Without the program name, which parse() puts in front.
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;

    StartupOptions parse() const
    {
        // Owns the strings that argv points into. It has to be filled before the pointers are
        // taken, because a later insert could move the strings and leave the pointers dangling.
        std::vector<std::string> storage{"tlsocks"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        // argv ends with a null pointer, as in main(), and the count passed on leaves it out:
        // {"--user", "u"} makes four entries and a count of 3.
        argv.push_back(nullptr);
        // An unset variable gives nullopt and one set to nothing gives an empty string. The parser
        // reports the two differently, as "no password" and "password is empty".
        auto env = [this](const char* name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end())
                return std::nullopt;
            return it->second;
        };
        return parseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), env);
    }

    /// The refusal text, or "" when the options were accepted.
    std::string refusal() const
    {
        // Only StartupError counts as a refusal. Any other exception passes through and fails the
        // test.
        try
        {
            parse();
            return "";
        }
        catch (const StartupError& e)
        {
            return e.what();
        }
    }
};
} // namespace

TEST(CommandLine, DefaultsKeepTheFixedEndpointAndFiles)
{
    // A user name and a password are the only things given here, so every other value checked
    // below is a default.
    auto options = Invocation{{}, {{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}}}.parse();
    EXPECT_EQ(options.action, StartupOptions::Action::run);
    EXPECT_EQ(options.listenEndpoint, tcp::endpoint(asio::ip::address_v4::any(), 8043));
    EXPECT_EQ(options.tlsFiles.certificateChain, "server.crt");
    EXPECT_EQ(options.tlsFiles.privateKey, "server.key");
    EXPECT_EQ(options.tlsFiles.dhParameters, "dh2048.pem");
    EXPECT_FALSE(options.settings.allowNoAuth);
    EXPECT_FALSE(options.settings.acceptMethodLists);
    EXPECT_FALSE(options.settings.acceptIpv6Requests);
    EXPECT_TRUE(options.settings.nameServers.empty()); // those of /etc/resolv.conf
    EXPECT_EQ(options.settings.userName, "u");
    EXPECT_EQ(options.settings.password, "p");
}

TEST(CommandLine, OptionsOverrideTheEnvironment)
{
    // The directory must outlive parse(), which reads the password file from it.
    TempDir dir;
    auto file = dir.write("pw", "from file\n");
    // Both spellings of a value are used, "--listen=..." as one argument and "--cert", "c.pem" as
    // two. The environment holds other credentials, so a wrong precedence would show.
    auto options = Invocation{{"--user", "opt-user", "--password-file", file, "--allow-no-auth",
                               "--accept-method-lists", "--accept-ipv6-requests", "--listen=[::1]:9000", "--cert", "c.pem",
                               "--key", "k.pem", "--dh", "d.pem"},
                              {{"TLSOCKS_USER", "env-user"}, {"TLSOCKS_PASSWORD", "env-pw"}}}
                       .parse();
    EXPECT_EQ(options.settings.userName, "opt-user");
    // The file wins over TLSOCKS_PASSWORD, and its line end is not part of the password.
    EXPECT_EQ(options.settings.password, "from file");
    EXPECT_TRUE(options.settings.allowNoAuth);
    EXPECT_TRUE(options.settings.acceptMethodLists);
    EXPECT_TRUE(options.settings.acceptIpv6Requests);
    EXPECT_EQ(options.listenEndpoint, tcp::endpoint(asio::ip::make_address("::1"), 9000));
    EXPECT_EQ(options.tlsFiles.certificateChain, "c.pem");
    EXPECT_EQ(options.tlsFiles.privateKey, "k.pem");
    EXPECT_EQ(options.tlsFiles.dhParameters, "d.pem");
}

TEST(CommandLine, NameServersKeepTheirOrderWithPort53UnlessGiven)
{
    using udp = asio::ip::udp;
    // Builds the expected endpoint from the bare address, without brackets, as the parser should
    // have stored it.
    const auto ep = [](const char* address, unsigned short port) {
        return udp::endpoint(asio::ip::make_address(address), port);
    };
    // An IPv6 address without brackets is taken whole, so the 53 at the end of "2001:db8::53" is
    // part of the address and the port is the default. One address appears twice with different
    // ports, and both entries are kept.
    auto options = Invocation{{"--name-server", "192.0.2.1", "--name-server=192.0.2.2:5353", "--name-server",
                               "[::1]:5300", "--name-server", "2001:db8::53", "--name-server", "[::1]",
                               "--name-server", "192.0.2.1:65535"},
                              {{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}}}
                       .parse();
    // Comparing whole vectors checks the order as well as the values.
    EXPECT_EQ(options.settings.nameServers,
              (std::vector<udp::endpoint>{ep("192.0.2.1", 53), ep("192.0.2.2", 5353), ep("::1", 5300),
                                          ep("2001:db8::53", 53), ep("::1", 53), ep("192.0.2.1", 65535)}));
}

TEST(CommandLine, PasswordFileLosesExactlyOneLineEnd)
{
    TempDir dir;
    // A line end is "\n" or "\r\n", and only the last one goes: "secret\n\n" keeps its first
    // newline. Other blanks belong to the password. The length 10 is given for the last string
    // because a plain literal would stop at its NUL byte.
    struct
    {
        std::string content;
        std::string password;
    } cases[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},
        {"secret\n\n", "secret\n"},
        {" spaced out \t", " spaced out \t"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases)
    {
        // The same file is written again for each case, so parse() must run before the next round.
        auto file = dir.write("pw", c.content);
        auto options = Invocation{{"--user", "u", "--password-file", file}, {}}.parse();
        EXPECT_EQ(options.settings.password, c.password);
    }
}

TEST(CommandLine, CredentialLimits)
{
    TempDir dir;
    // 255 is the longest user name or password that the one-byte length fields of a SOCKS5 login
    // can carry.
    const std::string max(255, 'x');
    // The file has 256 bytes with its newline and is still accepted, so the length is measured
    // after the line end is removed.
    auto options = Invocation{{"--user", max, "--password-file", dir.write("pw", max + "\n")}, {}}.parse();
    EXPECT_EQ(options.settings.userName.size(), 255u);
    EXPECT_EQ(options.settings.password.size(), 255u);

    // Unset and empty are separate refusals for both the user name and the password. A file with
    // nothing but a newline counts as an empty password, and an unreadable file is reported with
    // the system's own error text.
    struct
    {
        Invocation invocation;
        std::string says;
    } cases[] = {
        {{{}, {{"TLSOCKS_PASSWORD", "p"}}}, "no user name"},
        {{{"--user", ""}, {{"TLSOCKS_PASSWORD", "p"}}}, "user name is empty"},
        {{{"--user", std::string(256, 'u')}, {{"TLSOCKS_PASSWORD", "p"}}}, "user name is longer than 255"},
        {{{"--user", "u"}, {}}, "no password"},
        {{{"--user", "u"}, {{"TLSOCKS_PASSWORD", ""}}}, "password is empty"},
        {{{"--user", "u", "--password-file", dir.write("empty", "\n")}, {}}, "password is empty"},
        {{{"--user", "u", "--password-file", dir.write("long", std::string(256, 'p'))}, {}},
         "password is longer than 255"},
        {{{"--user", "u", "--password-file", dir.path() + "/missing"}, {}}, "No such file"},
    };
    for (const auto& c : cases)
    {
        auto text = c.invocation.refusal();
        // Only part of the message is compared, so its wording can grow without breaking the
        // cases. An accepted input gives "" and fails here too.
        EXPECT_NE(text.find(c.says), std::string::npos) << "got: " << text;
    }
}

TEST(CommandLine, RefusalsNameTheProblemAndNeverThePassword)
{
    // The credentials are complete, so a refusal can only come from the arguments of the case.
    const std::map<std::string, std::string> env{{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "hunter2"}};
    // Numbers are tried at and just past their bounds, and with signs, fractions and trailing
    // letters, so a parser that stops at the first bad character would be noticed. Options that
    // depend on another are given alone, and abbreviated names such as --name-serv are refused.
    struct
    {
        std::vector<std::string> args;
        // Part of the expected text. Where the whole sentence is spelled out, the option, the
        // value and the accepted range are fixed as well.
        std::string says;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (see tlsocks --help)"},
        {{"--password", "x"}, "unknown option '--password'"},
        {{"-x"}, "unknown option '-x'"},
        // Inside a cluster after another option's value: named, not the value.
        {{"--user", "alice", "-xy"}, "unknown option '-x'"},
        {{"--user"}, "option '--user' needs an argument"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--listen", "127.0.0.1"}, "no port"},
        {{"--listen", "127.0.0.1:"}, "port must be"},
        {{"--listen", "127.0.0.1:0"}, "port must be"},
        {{"--listen", "127.0.0.1:65536"}, "port must be"},
        {{"--listen", "127.0.0.1:80x"}, "port must be"},
        {{"--listen", "::1:8043"}, "brackets"},
        {{"--listen", "[::1:8043"}, "bracketed"},
        {{"--listen", "[127.0.0.1]:8043"}, "IP address"},
        {{"--listen", "example.com:8043"}, "IP address"},
        {{"--listen", "300.1.1.1:8043"}, "IP address"},
        {{"--name-server"}, "option '--name-server' needs an argument"},
        {{"--name-serv", "192.0.2.1"}, "unknown option '--name-serv'"},
        {{"--name-server", "dns.example"},
         "--name-server 'dns.example': the host must be an IP address, expected IP or IP:PORT"
         " (see tlsocks --help)"},
        {{"--name-server", ""}, "IP address"},
        {{"--name-server", "192.0.2.1:"}, "port must be"},
        {{"--name-server", "192.0.2.1:0"}, "port must be"},
        {{"--name-server", "192.0.2.1:65536"}, "port must be"},
        {{"--name-server", "192.0.2.1:53x"}, "port must be"},
        {{"--name-server", "[::1]:"}, "port must be"},
        {{"--name-server", "[::1"}, "bracketed"},
        {{"--name-server", "[::1]5353"}, "bracketed"},
        {{"--name-server", "[192.0.2.1]:53"}, "IP address"},
        {{"--name-server", "fe80::1%lo"}, "IP address"}, // a scope cannot reach the resolver
        {{"--handshake-timeout", "0"},
         "--handshake-timeout '0': expected a whole number from 1 to 31622400 (see tlsocks --help)"},
        {{"--handshake-timeout", "-5"}, "whole number"},
        {{"--idle-timeout", "1.5"}, "whole number"},
        {{"--idle-timeout", ""}, "whole number"},
        {{"--idle-timeout", "31622401"}, "whole number"},
        {{"--connect-timeout", "0"}, "--connect-timeout '0': expected a whole number from 1 to 31622400"},
        {{"--udp-max-datagram", "65508"}, "--udp-max-datagram '65508': expected a whole number from 1 to 65507"},
        {{"--udp-rate", "0"}, "--udp-rate '0'"},
        {{"--udp-max-destinations", "0"}, "--udp-max-destinations '0'"},
        {{"--udp-idle-timeout", "0"}, "--udp-idle-timeout '0'"},
        {{"--max-sessions", "0"}, "--max-sessions '0'"},
        {{"--max-sessions", "ten"}, "whole number"},
        {{"--max-pending-per-address", "99999999999999999999"}, "whole number"},
        {{"--ipv6-client-prefix", "0"}, "--ipv6-client-prefix '0': expected a whole number from 1 to 128"},
        {{"--ipv6-client-prefix", "129"}, "from 1 to 128"},
        {{"--error-replies=yes"}, "option '--error-replies' takes no value"},
        {{"--accept-ipv6-requests=yes"}, "option '--accept-ipv6-requests' takes no value"},
        {{"--proxy-from", "10.0.0.0/8"}, "--proxy-from needs --proxy-protocol"},
        {{"--proxy-protocol", "--proxy-from", "10.0.0.5:443"}, "a peer rule takes no port"},
        {{"--proxy-protocol", "--proxy-from", "[2001:db8::]/32:1-65535"}, "a peer rule takes no port"},
        {{"--proxy-protocol", "--proxy-from", "lb.example"}, "--proxy-from 'lb.example': not an IP address"},
        {{"--proxy-protocol", "--proxy-from", "10.0.0.0/33"}, "prefix length"},
        {{"--proxy-protocol=yes"}, "option '--proxy-protocol' takes no value"},
        {{"--relay-buffer", "0"}, "--relay-buffer '0': expected a whole number from 1 to 262144"},
        {{"--relay-buffer", "262145"}, "from 1 to 262144"},
        {{"--relay-buffer", "16k"}, "whole number"},
        {{"--tls-min-version", "1.1"}, "--tls-min-version '1.1': expected 1.2 or 1.3"},
        {{"--client-crl", "c.crl"}, "--client-crl needs --client-ca (see tlsocks --help)"},
        {{"--login-by-certificate"}, "--login-by-certificate needs --client-ca"},
        {{"--cert", "a", "--cert", "b", "--key", "k"},
         "two certificates need two keys: --cert and --key, in the same order, twice"},
        {{"--cert", "a", "--cert", "b", "--cert", "c", "--key", "1", "--key", "2", "--key", "3"},
         "--cert given more than twice: one certificate per key type, ECDSA and RSA"},
        {{"--fallback", "127.0.0.1"}, "--fallback '127.0.0.1': no port"},
        {{"--fallback", "127.0.0.1:0"}, "port must be"},
        {{"--fallback", "[127.0.0.1]:80"}, "the host in brackets must be an IPv6 address, expected HOST:PORT"},
        {{"--fallback", "no-such-host.invalid:80"}, "--fallback 'no-such-host.invalid:80': cannot look up"},
        {{"--fallback-proxy-protocol", "1"}, "--fallback-proxy-protocol needs --fallback"},
        {{"--fallback", "127.0.0.1:80", "--fallback-proxy-protocol", "3"},
         "--fallback-proxy-protocol '3': expected 1 or 2"},
        {{"--pass-sni", "site.example"}, "--pass-sni 'site.example': expected NAME=HOST:PORT with NAME a host name"},
        {{"--pass-sni", "=127.0.0.1:443"}, "with NAME a host name"},
        {{"--pass-sni", "bad name=127.0.0.1:443"}, "with NAME a host name"},
        {{"--pass-sni", "site.example=127.0.0.1"}, "--pass-sni site.example= '127.0.0.1': no port"},
        {{"--pass-sni", "a.example=127.0.0.1:1", "--pass-sni", "A.Example.=127.0.0.1:2"},
         "--pass-sni a.example given twice"},
        {{"--pass-sni-proxy-protocol", "2"}, "--pass-sni-proxy-protocol needs --pass-sni"},
    };
    for (const auto& c : cases)
    {
        auto text = Invocation{c.args, env}.refusal();
        EXPECT_NE(text.find(c.says), std::string::npos) << "got: " << text;
        // The password comes from the environment, so no refusal has a reason to repeat it.
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }
    // The highest port is accepted, the counterpart to 65536 being refused above.
    auto ok = Invocation{{"--listen", "127.0.0.1:65535"}, env}.parse();
    EXPECT_EQ(ok.listenEndpoint.port(), 65535);
}

TEST(CommandLine, LimitsAreOffUnlessGiven)
{
    const std::map<std::string, std::string> env{{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}};
    const auto defaults = Invocation{{}, env}.parse().settings;
    // Zero stands for "no limit" here, which is why the options themselves refuse 0.
    EXPECT_EQ(defaults.handshakeTimeout.count(), 0);
    EXPECT_EQ(defaults.idleTimeout.count(), 0);
    EXPECT_EQ(defaults.connectTimeout.count(), 0);
    EXPECT_FALSE(defaults.raceAddresses);
    EXPECT_EQ(defaults.maxSessions, 0u);
    EXPECT_EQ(defaults.maxPendingPerAddress, 0u);
    // Not a switch but a width, so it has a real default even while the limit per address is off.
    EXPECT_EQ(defaults.ipv6ClientPrefix, 64u);
    EXPECT_FALSE(defaults.errorReplies);
    EXPECT_EQ(defaults.relayBufferSize, 8192u);
    EXPECT_FALSE(defaults.udp);
    // The UDP limits hold usable values although UDP itself is off, so --udp alone is enough to
    // turn it on.
    EXPECT_EQ(defaults.udpLimits.maxDatagram, 8192u);
    EXPECT_EQ(defaults.udpLimits.rate, 0u);
    EXPECT_EQ(defaults.udpLimits.maxDestinations, 256u);
    EXPECT_EQ(defaults.udpLimits.idleTimeout.count(), 120);

    // Each value differs from its default, so an option that was parsed but not stored would fail
    // below.
    const auto set = Invocation{{"--handshake-timeout", "30", "--idle-timeout", "3600", "--max-sessions",
                                 "10000", "--max-pending-per-address", "8", "--ipv6-client-prefix", "56",
                                 "--error-replies", "--relay-buffer", "16384", "--connect-timeout", "5",
                                 "--race-addresses", "--udp", "--udp-max-datagram", "1500", "--udp-rate", "100",
                                 "--udp-max-destinations", "4", "--udp-idle-timeout", "30"},
                                env}
                         .parse()
                         .settings;
    EXPECT_EQ(set.handshakeTimeout.count(), 30);
    EXPECT_EQ(set.idleTimeout.count(), 3600);
    // Compared as a duration rather than by count(), so it holds in whatever unit the setting is
    // kept.
    EXPECT_EQ(set.connectTimeout, std::chrono::seconds(5));
    EXPECT_TRUE(set.raceAddresses);
    EXPECT_TRUE(set.udp);
    EXPECT_EQ(set.udpLimits.maxDatagram, 1500u);
    EXPECT_EQ(set.udpLimits.rate, 100u);
    EXPECT_EQ(set.udpLimits.maxDestinations, 4u);
    EXPECT_EQ(set.udpLimits.idleTimeout.count(), 30);
    EXPECT_EQ(set.maxSessions, 10000u);
    EXPECT_EQ(set.maxPendingPerAddress, 8u);
    EXPECT_EQ(set.ipv6ClientPrefix, 56u);
    EXPECT_TRUE(set.errorReplies);
    EXPECT_EQ(set.relayBufferSize, 16384u);
}

TEST(CommandLine, ClientCertificatesAndASecondCertificateAreOffUnlessGiven)
{
    const std::map<std::string, std::string> env{{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}};
    // Credentials come from the environment, so these are the values without any option.
    const auto defaults = Invocation{{}, env}.parse();
    EXPECT_EQ(defaults.tlsFiles.clientCa, "");
    EXPECT_EQ(defaults.tlsFiles.secondChain, "");
    EXPECT_EQ(defaults.tlsFiles.ticketKeys, "");
    EXPECT_FALSE(defaults.settings.clientCertificates);
    EXPECT_FALSE(defaults.settings.loginByCertificate);

    // Files are paired by position: the first --cert belongs to the first --key and the second to
    // the second, however other options are mixed in.
    const auto set = Invocation{{"--cert", "ec.crt", "--key", "ec.key", "--cert", "rsa.crt", "--key", "rsa.key",
                                 "--client-ca", "ca.crt", "--client-crl", "ca.crl", "--login-by-certificate",
                                 "--ticket-key-file", "tickets"},
                                env}
                         .parse();
    EXPECT_EQ(set.tlsFiles.certificateChain, "ec.crt");
    EXPECT_EQ(set.tlsFiles.privateKey, "ec.key");
    EXPECT_EQ(set.tlsFiles.secondChain, "rsa.crt");
    EXPECT_EQ(set.tlsFiles.secondKey, "rsa.key");
    EXPECT_EQ(set.tlsFiles.clientCa, "ca.crt");
    EXPECT_EQ(set.tlsFiles.clientCrl, "ca.crl");
    EXPECT_EQ(set.tlsFiles.ticketKeys, "tickets");
    // No option here is named after this setting; it is switched on along with the client
    // certificate options.
    EXPECT_TRUE(set.settings.clientCertificates);
    EXPECT_TRUE(set.settings.loginByCertificate);

    // Logins by certificate need no user of their own.
    const auto certificatesOnly = Invocation{{"--client-ca", "ca.crt", "--login-by-certificate"}, {}}.parse();
    // An empty user name is accepted only in this mode. It stays empty instead of getting a
    // placeholder.
    EXPECT_EQ(certificatesOnly.settings.userName, "");
    // Asking for client certificates alone doesn't replace the login, so missing credentials are
    // still refused. The round brackets keep the macro from splitting the braces at their commas.
    EXPECT_NE(Invocation({{"--client-ca", "ca.crt"}, {}}).refusal(), "");
}

TEST(CommandLine, ProxyHeadersAreOffAndTrustOnlyTheNamedPeers)
{
    const std::map<std::string, std::string> env{{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}};
    // Both checks below describe a proxy without any --proxy option: no header is expected, and no
    // peer rule is stored.
    const auto defaults = Invocation{{}, env}.parse().settings;
    EXPECT_FALSE(defaults.proxyProtocol);
    EXPECT_TRUE(defaults.proxySources.empty());

    // One rule is a network and the other a single address, and repeating the option adds a rule
    // rather than replacing the last.
    const auto set = Invocation{{"--proxy-protocol", "--proxy-from", "10.1.0.0/16", "--proxy-from", "2001:db8::7"},
                                env}
                         .parse()
                         .settings;
    EXPECT_TRUE(set.proxyProtocol);
    // refusal() gives something that tests false when the peer is allowed. The port is 0 because
    // peer rules take none.
    const auto trusted = [&](const char* address) {
        return !set.proxySources.refusal(asio::ip::make_address(address), 0);
    };
    EXPECT_TRUE(trusted("10.1.255.3"));
    // An IPv4 address in its IPv6-mapped form is matched against the IPv4 rule, as a socket that
    // serves both families may report peers this way.
    EXPECT_TRUE(trusted("::ffff:10.1.0.1"));
    EXPECT_TRUE(trusted("2001:db8::7"));
    EXPECT_FALSE(trusted("10.2.0.1"));
    EXPECT_FALSE(trusted("127.0.0.1")); // named peers replace the loopback default
    // A rule without a prefix length covers that one address, so its neighbour is refused.
    EXPECT_FALSE(trusted("2001:db8::8"));
}

TEST(CommandLine, SharingThePortIsOffUnlessGiven)
{
    const std::map<std::string, std::string> env{{"TLSOCKS_USER", "u"}, {"TLSOCKS_PASSWORD", "p"}};
    const auto defaults = Invocation{{}, env}.parse();
    EXPECT_FALSE(defaults.settings.fallback);
    EXPECT_TRUE(defaults.settings.passSni.empty());
    // False here and true once --fallback is given, although no option asks for it directly.
    EXPECT_FALSE(defaults.tlsPolicy.answerHttp);

    // The two header options get different versions, 2 for the fallback and 1 for the passed
    // names, so a mix-up between them would show.
    const auto set = Invocation{{"--fallback", "localhost:8080", "--fallback-proxy-protocol", "2", "--pass-sni",
                                 "Www.Example.=[::1]:8443", "--pass-sni", "mail.example=127.0.0.2:443",
                                 "--pass-sni-proxy-protocol", "1"},
                                env}
                         .parse();
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(set.settings.fallback);
    // The name is looked up while parsing and may give an IPv4 or an IPv6 address, so only its
    // being loopback is checked.
    EXPECT_TRUE(set.settings.fallback->endpoint.address().is_loopback());
    EXPECT_EQ(set.settings.fallback->endpoint.port(), 8080);
    EXPECT_EQ(set.settings.fallback->proxyHeader, 2);
    EXPECT_TRUE(set.tlsPolicy.answerHttp);
    ASSERT_EQ(set.settings.passSni.size(), 2u);
    const auto* www = set.settings.passRuleFor("www.example");
    ASSERT_NE(www, nullptr);
    EXPECT_EQ(www->backend.endpoint, tcp::endpoint(asio::ip::make_address("::1"), 8443));
    // --pass-sni-proxy-protocol is given once, after the rules, and still reaches the one listed
    // first.
    EXPECT_EQ(www->backend.proxyHeader, 1);
    EXPECT_EQ(set.settings.passRuleFor("mail.example")->backend.endpoint.address().to_string(), "127.0.0.2");
    // A name without a rule gives a null pointer, not the fallback.
    EXPECT_EQ(set.settings.passRuleFor("other.example"), nullptr);
    // An empty name is what a client hello without a server name yields, and it must not match a
    // rule.
    EXPECT_EQ(set.settings.passRuleFor(""), nullptr);
}

TEST(CommandLine, HelpAndVersionNeedNoCredentials)
{
    // The extra round brackets keep the macro from taking the commas inside the braces as
    // separators between its own arguments.
    EXPECT_EQ((Invocation{{"--help"}, {}}.parse().action), StartupOptions::Action::help);
    EXPECT_EQ((Invocation{{"--version"}, {}}.parse().action), StartupOptions::Action::version);
    // That every option of the table is shown, and the environment
    // variables, tests/cli/help.sh checks on the binary's --help; here, the
    // arguments' names and the defaults it does not check.
    for (const char* option : {"--user NAME", "--password-file FILE", "--listen HOST:PORT", "0.0.0.0:8043",
                               "server.crt", "server.key", "dh2048.pem", "--name-server IP[:PORT]",
                               "/etc/resolv.conf", "--proxy-from RULE"})
        EXPECT_NE(usageText().find(option), std::string::npos) << option;
}

// --print-link: the host and port clients use (the port of --listen unless
// given) and the user name; it needs no password, and refuses what a link
// cannot carry.
TEST(CommandLine, PrintLinkTakesTheAddressAndTheUserOnly)
{
    using Environment = std::map<std::string, std::string>;
    // --listen may stand before or after --print-link and still supplies the port, so it can only
    // be settled once the options have been read. A user given by option wins over TLSOCKS_USER.
    // IPv6 hosts are written in brackets but stored without them.
    const struct
    {
        std::vector<std::string> args;
        Environment environment;
        std::string host; // empty: refused, with `says` in the refusal
        // Zero in the refused cases, where it isn't compared.
        unsigned short port;
        std::string user;
        std::string says;
    } cases[] = {
        {{"--print-link", "proxy.example.org", "--user", "alice"}, {}, "proxy.example.org", 8043, "alice", ""},
        {{"--print-link", "proxy.example.org:443", "--user", "alice"}, {}, "proxy.example.org", 443, "alice", ""},
        {{"--listen", "127.0.0.1:9000", "--print-link", "192.0.2.1"}, {{"TLSOCKS_USER", "bob"}}, "192.0.2.1",
         9000, "bob", ""},
        {{"--print-link", "[2001:db8::1]", "--listen", "[::]:9001", "--user", "a b"}, {}, "2001:db8::1", 9001,
         "a b", ""},
        {{"--print-link", "[2001:db8::1]:8443", "--user", "bob"}, {}, "2001:db8::1", 8443, "bob", ""},
        {{"--print-link", "h", "--user", "bob"}, {{"TLSOCKS_USER", "carol"}}, "h", 8043, "bob", ""},
        {{"--print-link", "h"}, {{"TLSOCKS_PASSWORD", "hunter2"}}, "", 0, "",
         "--print-link needs a user name: use --user NAME or set TLSOCKS_USER (see tlsocks --help)"},
        {{"--print-link", "h", "--user", std::string(256, 'u')}, {}, "", 0, "", "the user name is longer"},
        {{"--print-link", "2001:db8::1", "--user", "bob"}, {}, "", 0, "",
         "--print-link '2001:db8::1': an IPv6 address must be written in brackets, expected HOST or HOST:PORT "
         "(see tlsocks --help)"},
        {{"--print-link", "[192.0.2.1]", "--user", "bob"}, {}, "", 0, "", "must be an IPv6 address"},
        {{"--print-link", "h:0", "--user", "bob"}, {}, "", 0, "", "the port must be a number from 1 to 65535"},
        {{"--print-link", "h:", "--user", "bob"}, {}, "", 0, "", "the port must be a number from 1 to 65535"},
        {{"--print-link", "", "--user", "bob"}, {}, "", 0, "", "the host must be 1 to 253 characters"},
        {{"--print-link", "h/x", "--user", "bob"}, {}, "", 0, "", "the host must be a host name or an IP address"},
        {{"--print-link"}, {}, "", 0, "", "option '--print-link' needs an argument"},
    };
    for (const auto& c : cases)
    {
        const Invocation invocation{c.args, c.environment};
        // Labels a failure with the first and last argument. front() and back() need at least one,
        // so a case must not have an empty list.
        SCOPED_TRACE(invocation.args.front() + " " + invocation.args.back());
        // An empty host marks a case that must be refused, and no options exist to compare then.
        if (c.host.empty())
        {
            const std::string text = invocation.refusal();
            EXPECT_NE(text.find(c.says), std::string::npos) << "got: " << text;
            // One case sets a password but no user, which checks that the refusal doesn't repeat
            // what the environment holds.
            EXPECT_EQ(text.find("hunter2"), std::string::npos);
            continue;
        }
        const auto options = invocation.parse();
        EXPECT_EQ(options.action, StartupOptions::Action::printLink);
        EXPECT_EQ(options.link.host, c.host);
        EXPECT_EQ(options.link.port, c.port);
        EXPECT_EQ(options.link.userName, c.user);
        // None of the accepted cases supplies a password, so reaching this line shows that parsing
        // did not insist on one.
        EXPECT_TRUE(options.settings.password.empty());
    }
}
