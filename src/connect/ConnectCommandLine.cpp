/*
 * Turns the command line of tlsocks-connect, together with the environment, into an action and its
 * settings, and builds the usage text. Parsing has two phases: the getopt loop stores the values
 * and checks those that can be judged alone, then the code after it checks how they fit together,
 * which has to wait because options come in any order. User name, password files and server name
 * stay in optionals until then, so that "not given" differs from "empty". A refusal leaves as a
 * StartupError, so a caller that gets a result back knows that no check failed.
 */
#include "connect/ConnectCommandLine.hpp"

#include "common/StartupError.hpp"
#include "net/ServerLink.hpp"

#include <getopt.h>
#include <unistd.h>

#include <optional>

namespace
{
// Starts with a space because it is appended directly to a finished sentence.
constexpr const char* seeHelp = " (see tlsocks-connect --help)";
/// Longest wait for the server: an hour, far beyond any sensible one.
constexpr std::uint64_t maxServerTimeout = 3600;

// The ids start above the range of a character, so the switch can tell them from 'h', 'V', ':' and
// '?'. A new id needs a row in longOptions and a case in the switch; without the case the option
// would be refused as unknown.
enum OptionId
{
    optServer = 256,
    optServerName,
    optCa,
    optPin,
    optUser,
    optPasswordFile,
    optListen,
    optAllowNonLoopback,
    optLocalUser,
    optLocalPasswordFile,
    optServerTimeout,
    optCert,
    optKey,
    optPrintCertificate,
};

// The null third column makes getopt_long return the fourth one. --help and --version return the
// letters of their short forms, so one case serves both spellings. The row of zeros marks the end
// of the table and must stay last.
const option longOptions[] = {
    {"server", required_argument, nullptr, optServer},
    {"server-name", required_argument, nullptr, optServerName},
    {"ca", required_argument, nullptr, optCa},
    {"pin", required_argument, nullptr, optPin},
    {"user", required_argument, nullptr, optUser},
    {"password-file", required_argument, nullptr, optPasswordFile},
    {"listen", required_argument, nullptr, optListen},
    {"allow-non-loopback", no_argument, nullptr, optAllowNonLoopback},
    {"local-user", required_argument, nullptr, optLocalUser},
    {"local-password-file", required_argument, nullptr, optLocalPasswordFile},
    {"server-timeout", required_argument, nullptr, optServerTimeout},
    {"cert", required_argument, nullptr, optCert},
    {"key", required_argument, nullptr, optKey},
    {"print-certificate", no_argument, nullptr, optPrintCertificate},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Because it is marked noreturn, the switch cases that end in a call of it need no break, and code
// after a failed check can rely on the check having passed.
[[noreturn]] void refuse(const std::string& text)
{
    throw StartupError(text);
}

/// "HOST:PORT": a host name, an IPv4 address or a bracketed IPv6 address.
void parseServer(std::string_view text, ConnectSettings& settings)
{
    // Does not come back, since refuse throws; the checks below therefore build on each other. A
    // refusal reads like "--server 'example.com': <why>, expected HOST:PORT (see tlsocks-connect
    // --help)".
    auto malformed = [&](const char* why) {
        refuse("--server '" + std::string(text) + "': " + why + ", expected HOST:PORT" + seeHelp);
    };
    HostPort parts;
    if (const char* why = splitHostPort(text, parts))
        malformed(why);
    if (parts.bracketed)
    {
        // Brackets are reserved for IPv6: "[::1]:1080" passes, "[example.com]:1080" is refused.
        // The parsed address is only a test and is thrown away; the settings keep the text without
        // brackets, and ConnectContext puts them back when it finds a colon in the host.
        error_code ec;
        asio::ip::make_address_v6(std::string(parts.host), ec);
        if (ec)
            malformed("the host in brackets must be an IPv6 address");
    }
    const std::string_view host = parts.host;
    if (host.empty() || host.size() > 253)
        malformed("the host must be 1 to 253 characters");
    const auto number = portNumber(*parts.port);
    if (!number)
        malformed("the port must be a number from 1 to 65535");
    // Stored after both halves have passed, so the settings never hold a host from one --server
    // and a port from another. If the option is repeated, the last one counts.
    settings.serverHost = std::string(host);
    settings.serverPort = *number;
}
} // namespace

bool isLoopback(const asio::ip::address& address)
{
    return unmapped(address).is_loopback();
}

// The order of the steps matters: options, then LINK, then the early return for
// --print-certificate, then the server, the local listener and last the login. Each step may rely
// on what the earlier ones settled. The result can come back with askPassword set, and then the
// password in the settings is not filled in yet.
ConnectOptions parseConnectCommandLine(int argc, char** argv, const EnvironmentLookup& environment)
{
    ConnectOptions options;
    ConnectSettings& settings = options.settings;
    std::optional<std::string> userName;
    std::optional<std::string> passwordFile;
    std::optional<std::string> localPasswordFile;
    std::optional<std::string> serverName;
    // What a link stands for; given beside one, it is refused.
    const char* linkClash = nullptr;

    // Has to come before the loop: getopt_long accepts a unique beginning of a long name, so
    // "--pass" would otherwise count as --password-file.
    refuseAbbreviations(argc, argv, longOptions, seeHelp);
    opterr = 0; // every refusal is reported as one line by the caller
    optind = 0; // start afresh, so the parser can run more than once
    for (;;)
    {
        int longIndex = -1;
        // The leading colon in the option string makes a missing argument come back as ':' instead
        // of '?', which gives it a message of its own. glibc also moves arguments that are not
        // options to the end of argv, so a LINK may stand between options and is still found at
        // optind.
        const int id = getopt_long(argc, argv, ":hV", longOptions, &longIndex);
        if (id == -1)
            break;
        switch (id)
        {
        case optServer:
            parseServer(optarg, settings);
            // Holds the last of --server, --pin and --user that was seen, and the refusal names
            // that one: with "--server a:1 --user bob LINK" it speaks of --user.
            linkClash = "--server";
            break;
        case optServerName:
            serverName = optarg;
            if (serverName->empty())
                refuse(std::string("--server-name '': expected a host name") + seeHelp);
            break;
        case optCa:
            settings.caFile = optarg;
            break;
        case optPin:
        {
            const auto digest = pin::parse(optarg);
            if (!digest)
                refuse("--pin '" + std::string(optarg) +
                       "': expected sha256: and 44 base64 characters, as tlsocks --print-pin writes it" + seeHelp);
            // Pins add up when the option is repeated, whereas a repeated --ca or --user replaces
            // the earlier value.
            settings.pins.push_back(*digest);
            linkClash = "--pin";
            break;
        }
        case optUser:
            userName = optarg;
            linkClash = "--user";
            break;
        case optPasswordFile:
            passwordFile = optarg;
            break;
        case optListen:
            settings.listenEndpoint = parseListenEndpoint(optarg, "--listen", seeHelp);
            break;
        case optAllowNonLoopback:
            settings.allowNonLoopback = true;
            break;
        case optLocalUser:
            settings.localUserName = optarg;
            checkCredential(settings.localUserName, "the local user name", "--local-user NAME");
            break;
        case optLocalPasswordFile:
            localPasswordFile = optarg;
            break;
        case optServerTimeout:
            settings.serverTimeout =
                std::chrono::seconds(positiveNumber("server-timeout", optarg, maxServerTimeout, seeHelp));
            break;
        case optCert:
            settings.certFile = optarg;
            if (settings.certFile.empty())
                refuse(std::string("--cert '': expected a file") + seeHelp);
            break;
        case optKey:
            settings.keyFile = optarg;
            if (settings.keyFile.empty())
                refuse(std::string("--key '': expected a file") + seeHelp);
            break;
        case optPrintCertificate:
            // Only noted here, and the loop goes on, because --cert may still follow. A later
            // --help or --version replaces this action.
            options.action = ConnectOptions::Action::printCertificate;
            break;
        case 'h':
            // Returns at once, so the options after it are not evaluated and neither a server nor
            // a login is needed. The settings may be half filled at this point.
            options.action = ConnectOptions::Action::help;
            return options;
        case 'V':
            options.action = ConnectOptions::Action::version;
            return options;
        case ':':
            // getopt_long has already stepped past the option that lacks its argument, so that
            // option is the one before optind.
            refuse(std::string("option '") + argv[optind - 1] + "' needs an argument" + seeHelp);
        default:
            refuse("unknown option '" + offendingOption(argv) + "'" + seeHelp);
        }
    }
    std::optional<std::string_view> linkText;
    // Only a normal run takes a LINK. With --print-certificate linkText stays empty and the
    // argument is refused just below. Stepping optind forward leaves a second argument, if there
    // is one, for the same refusal.
    if (optind < argc && options.action == ConnectOptions::Action::run)
        linkText = argv[optind++];
    // A second link is shown as a link is: without a password it may hold.
    if (optind < argc)
        refuse("unexpected argument '" + (linkText ? ServerLink::shown(argv[optind]) : std::string(argv[optind])) +
               "'" + seeHelp);
    if (linkText)
    {
        if (linkClash != nullptr)
            refuse("LINK '" + ServerLink::shown(*linkText) + "': it names the server, the pins and the user, " +
                   "so " + linkClash + " cannot go beside it" + seeHelp);
        ServerLink link;
        if (const char* why = ServerLink::parse(*linkText, link))
            refuse("LINK '" + ServerLink::shown(*linkText) + "': " + why + seeHelp);
        // Overwrites nothing the user typed: the clash check above has already ruled out --server,
        // --pin and --user.
        settings.serverHost = link.host;
        settings.serverPort = link.port;
        settings.pins = link.pins;
        userName = link.userName;
    }
    if (options.action == ConnectOptions::Action::printCertificate)
    {
        // Needs neither a server nor a login: it only reads the certificate.
        if (settings.certFile.empty())
            refuse(std::string("--print-certificate needs --cert FILE") + seeHelp);
        return options;
    }
    // Comes after the return for --print-certificate, which needs the certificate but not its key.
    if (!settings.certFile.empty() && settings.keyFile.empty())
        refuse(std::string("--cert needs --key") + seeHelp);
    if (!settings.keyFile.empty() && settings.certFile.empty())
        refuse(std::string("--key needs --cert") + seeHelp);

    // An empty host means that neither --server nor a LINK was given, since parseServer refuses an
    // empty one.
    if (settings.serverHost.empty())
        refuse(std::string("no server: use --server HOST:PORT") + seeHelp);
    // Set after the LINK has been read, so that its host serves as the default too. --server-name
    // may stand beside a LINK and then wins.
    settings.serverName = serverName ? *serverName : settings.serverHost;

    // The local side first: a listener that others could reach is refused
    // before any secret is read.
    if (localPasswordFile)
        settings.localPassword = readPasswordFile(*localPasswordFile);
    // Each side is true when its half is missing. With both or neither given the sides are equal
    // and the check passes; with exactly one given they differ.
    if (settings.localUserName.empty() != !localPasswordFile)
        refuse(std::string("--local-user and --local-password-file go together") + seeHelp);
    if (localPasswordFile)
        checkCredential(settings.localPassword, "the local password", "--local-password-file FILE");
    if (!isLoopback(settings.listenEndpoint.address()))
    {
        if (!settings.allowNonLoopback)
            refuse("--listen " + endpointText(settings.listenEndpoint) +
                   ": not a loopback address, so other machines could use the server's login; "
                   "add --allow-non-loopback if that is meant" + seeHelp);
        if (!settings.localLogin())
            refuse("--listen " + endpointText(settings.listenEndpoint) +
                   ": a non-loopback address needs a local login, --local-user NAME and "
                   "--local-password-file FILE" + seeHelp);
    }

    // A client certificate without a user name stands for the login; a user
    // name, or a password file that wants one, means the login as ever.
    if (!settings.certFile.empty() && !userName && !passwordFile && !environment("TLSOCKS_USER"))
        return options;
    // A user is asked for the password on a terminal when neither the file
    // nor the environment gives it; off a terminal, a link's user is told
    // all three ways.
    if (!userName)
        userName = environment("TLSOCKS_USER");
    const bool onTerminal = ::isatty(STDIN_FILENO) == 1;
    // With "--user bob" and no password, a terminal leads to the prompt, while without a terminal
    // the case goes on to readCredentials below. A password from the file or the environment skips
    // this block in both cases.
    if (userName && !passwordFile && !environment("TLSOCKS_PASSWORD") && (linkText || onTerminal))
    {
        if (!onTerminal)
            refuse("no password: use --password-file FILE, set TLSOCKS_PASSWORD or run on a terminal, where it "
                   "is asked for");
        // This path returns before readCredentials, so the user name is checked here, with the
        // source it came from in the message.
        checkCredential(*userName, "the user name", linkText ? "LINK" : "--user NAME or TLSOCKS_USER");
        settings.userName = *userName;
        // The password in the settings is left empty; the caller has to ask for it and fill it in
        // before a session logs in.
        options.askPassword = true;
        return options;
    }
    readCredentials(userName, passwordFile, environment, settings.userName, settings.password);
    return options;
}

std::string connectUsageText()
{
    // Every default shown is read from the values the program starts with.
    const ConnectOptions defaults;
    const ConnectSettings& d = defaults.settings;
    // The odd-looking breaks are intended: a raw literal ends at the first parenthesis followed by
    // a quote, so the one after "(default: " closes the literal, and the parenthesis that the
    // reader sees is the first character of the next literal. The std::string around the first one
    // makes the + operators work.
    return std::string(R"(Usage: tlsocks-connect --server HOST:PORT [OPTION]...
  or:  tlsocks-connect LINK [OPTION]...
Local end of tlsocks: plain SOCKS5 clients (browsers, curl, proxychains)
connect to it on this machine; it carries each of them over TLS to the
tlsocks server, logs in there on their behalf and relays their bytes.
Local programs may also use UDP ASSOCIATE when the server runs with --udp;
their datagrams travel inside the same TLS connection.

Server:
  LINK                       a tlsocks:// link as tlsocks --print-link prints
                               it: the server, its pins and the user name in
                               one, in place of --server, --pin and --user,
                               which cannot go beside it. The password is
                               read from --password-file or TLSOCKS_PASSWORD,
                               or else asked for on the terminal
      --server HOST:PORT     the tlsocks server: a host name, an IPv4 address
                               or an IPv6 address in brackets (required, no
                               default)
      --server-name NAME     the name the server's certificate must carry,
                               also sent in the TLS hello (default: the HOST
                               of --server)
      --ca FILE              trust the PEM certificates of FILE instead of
                               the system's store (default: the system's)
      --pin PIN              accept only a certificate with this public key;
                               PIN is sha256:BASE64, as tlsocks --print-pin
                               prints it; repeat for several. Without --ca the pin replaces the
                               check of the issuer and the name (for a
                               self-signed certificate); the dates are still
                               checked (default: none)
      --server-timeout SECONDS
                             give up on a server that has not answered a
                               request this long after the connection began
                               (default: )") +
           std::to_string(d.serverTimeout.count()) + R"()
                             The certificate is always checked: there is no
                             option to turn that off.

Login at the server:
      --user NAME            user name (1-255 bytes); default: the
                               environment variable TLSOCKS_USER
      --password-file FILE   read the password from FILE (1-255 bytes; one
                               trailing newline is removed); default: the
                               environment variable TLSOCKS_PASSWORD, or
                               else asked for on a terminal
      --cert FILE            present this client certificate (PEM; its
                               chain may follow it) when the server asks
                               for one; needs --key (default: none)
      --key FILE             the private key of --cert (PEM, not
                               encrypted; default: none)
                             With --cert and no user name (neither --user
                             nor TLSOCKS_USER) no password is sent: the
                             server knows this client by its certificate.

Local side:
      --listen HOST:PORT     address to listen on (default: )" +
           endpointText(d.listenEndpoint) + R"(); an IPv6
                               address goes in brackets: [::1]:1080
      --allow-non-loopback   allow a --listen address that is not loopback
                               (default: )" +
           onOrOff(d.allowNonLoopback) + R"(); it also needs a local login
      --local-user NAME      local clients must log in with this user name
                               (default: none, they use no authentication)
      --local-password-file FILE
                             and with the password of FILE (1-255 bytes;
                               one trailing newline is removed; default: none)

Other:
  -h, --help                 show this help and exit
  -V, --version              show the version and exit
      --print-certificate    print what the --cert certificate is known by
                               (identity, subject, SHA-256) and exit with
                               status 0

Environment:
  TLSOCKS_USER       user name, when --user is not given
  TLSOCKS_PASSWORD   password, when --password-file is not given

Each failed session writes one line on standard error that says why.
Exit status: 0 after --help or --version, 1 when start-up fails; the reason
is written to standard error as one line starting with "Exception: ".
)";
}
