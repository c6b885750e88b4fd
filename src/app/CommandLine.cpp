/*
 * Turns the server's command line and environment into one StartupOptions value, or throws a
 * StartupError whose text is the whole message for the operator. parseCommandLine first reads
 * every option in a getopt_long loop, then checks the options that depend on each other, then
 * gathers only the credentials the chosen action needs. Small helpers parse one kind of value each
 * and end in refuse() when it is malformed, so code after a check can rely on it having passed.
 * usageText builds the help from a default StartupOptions, the same starting values the parser
 * fills in. The parser uses getopt's global state, so two threads must not run it at once.
 */
#include "app/CommandLine.hpp"

#include "auth/UserTable.hpp"
#include "common/StartupError.hpp"
#include "net/ClientHello.hpp"
#include "net/ServerLink.hpp"
#include "net/TlsStream.hpp"
#include "socks5/Datagram.hpp"
#include "socks5/Socks5.hpp"

#include <getopt.h>
#include <openssl/ssl.h>
#include <optional>
#include <vector>

// The two limits are defined apart, one for the command line and one for the SOCKS5 login message.
// If they drifted apart, a credential could be accepted at start-up that no client could send, or
// one refused that a login can carry; the build stops instead.
static_assert(maxCredentialLength == socks5::maxCredentialSize,
              "the command line takes the credentials a login can carry");

namespace
{
// Ends nearly every refusal in this file, so each message closes with the same pointer to the
// help. Short alias, kept local to the file.
constexpr const char* seeHelp = serverSeeHelp;
/// Port of a name server given without one.
constexpr unsigned short nameServerPort = 53;

// getopt_long returns either one of these ids or a character: 'h', 'V', ':' or '?'. The
// enumeration has to stay clear of all character values, so that one switch can tell them apart.
enum OptionId
{
    // 256 is the first value above any unsigned char, and the ids after it count up from there. A
    // new id can therefore go anywhere in the list without meeting a short option's letter.
    optUser = 256,
    optPasswordFile,
    optAllowNoAuth,
    optAcceptMethodLists,
    optAcceptIpv6Requests,
    optUdp,
    optUdpMaxDatagram,
    optUdpRate,
    optUdpMaxDestinations,
    optUdpIdleTimeout,
    optHalfClose,
    optRelayBuffer,
    optListen,
    optCert,
    optKey,
    optDh,
    optTlsMinVersion,
    optCiphers,
    optCiphersuites,
    optClientCa,
    optClientCrl,
    optLoginByCertificate,
    optTicketKeyFile,
    optNameServer,
    optHandshakeTimeout,
    optIdleTimeout,
    optConnectTimeout,
    optRaceAddresses,
    optMaxSessions,
    optMaxPendingPerAddress,
    optIpv6ClientPrefix,
    optErrorReplies,
    optAllowDestination,
    optDenyDestination,
    optUsersFile,
    optHashPassword,
    optAccessLog,
    optNoTrace,
    optMetricsListen,
    optReloadOnHup,
    optThreads,
    optDrainSeconds,
    optProxyProtocol,
    optProxyFrom,
    optFallback,
    optFallbackProxyProtocol,
    optPassSni,
    optPassSniProxyProtocol,
    optCheck,
    optPrintPin,
    optPrintLink,
};

// The third field is null throughout, which makes getopt_long return the fourth field instead of
// storing it somewhere. --help and --version return the letters of their short forms and so share
// their cases. The all-zero entry ends the table and must stay last. A new option needs an entry
// here, an id above, a case in parseCommandLine and a paragraph in usageText.
const option longOptions[] = {
    {"user", required_argument, nullptr, optUser},
    {"password-file", required_argument, nullptr, optPasswordFile},
    {"allow-no-auth", no_argument, nullptr, optAllowNoAuth},
    {"accept-method-lists", no_argument, nullptr, optAcceptMethodLists},
    {"accept-ipv6-requests", no_argument, nullptr, optAcceptIpv6Requests},
    {"udp", no_argument, nullptr, optUdp},
    {"udp-max-datagram", required_argument, nullptr, optUdpMaxDatagram},
    {"udp-rate", required_argument, nullptr, optUdpRate},
    {"udp-max-destinations", required_argument, nullptr, optUdpMaxDestinations},
    {"udp-idle-timeout", required_argument, nullptr, optUdpIdleTimeout},
    {"half-close", no_argument, nullptr, optHalfClose},
    {"relay-buffer", required_argument, nullptr, optRelayBuffer},
    {"listen", required_argument, nullptr, optListen},
    {"cert", required_argument, nullptr, optCert},
    {"key", required_argument, nullptr, optKey},
    {"dh", required_argument, nullptr, optDh},
    {"tls-min-version", required_argument, nullptr, optTlsMinVersion},
    {"ciphers", required_argument, nullptr, optCiphers},
    {"ciphersuites", required_argument, nullptr, optCiphersuites},
    {"client-ca", required_argument, nullptr, optClientCa},
    {"client-crl", required_argument, nullptr, optClientCrl},
    {"login-by-certificate", no_argument, nullptr, optLoginByCertificate},
    {"ticket-key-file", required_argument, nullptr, optTicketKeyFile},
    {"name-server", required_argument, nullptr, optNameServer},
    {"handshake-timeout", required_argument, nullptr, optHandshakeTimeout},
    {"idle-timeout", required_argument, nullptr, optIdleTimeout},
    {"connect-timeout", required_argument, nullptr, optConnectTimeout},
    {"race-addresses", no_argument, nullptr, optRaceAddresses},
    {"max-sessions", required_argument, nullptr, optMaxSessions},
    {"max-pending-per-address", required_argument, nullptr, optMaxPendingPerAddress},
    {"ipv6-client-prefix", required_argument, nullptr, optIpv6ClientPrefix},
    {"error-replies", no_argument, nullptr, optErrorReplies},
    {"allow-destination", required_argument, nullptr, optAllowDestination},
    {"deny-destination", required_argument, nullptr, optDenyDestination},
    {"users-file", required_argument, nullptr, optUsersFile},
    {"hash-password", required_argument, nullptr, optHashPassword},
    {"access-log", required_argument, nullptr, optAccessLog},
    {"no-trace", no_argument, nullptr, optNoTrace},
    {"metrics-listen", required_argument, nullptr, optMetricsListen},
    {"reload-on-hup", no_argument, nullptr, optReloadOnHup},
    {"threads", required_argument, nullptr, optThreads},
    {"drain-seconds", required_argument, nullptr, optDrainSeconds},
    {"proxy-protocol", no_argument, nullptr, optProxyProtocol},
    {"proxy-from", required_argument, nullptr, optProxyFrom},
    {"fallback", required_argument, nullptr, optFallback},
    {"fallback-proxy-protocol", required_argument, nullptr, optFallbackProxyProtocol},
    {"pass-sni", required_argument, nullptr, optPassSni},
    {"pass-sni-proxy-protocol", required_argument, nullptr, optPassSniProxyProtocol},
    {"check", no_argument, nullptr, optCheck},
    {"print-pin", no_argument, nullptr, optPrintPin},
    {"print-link", required_argument, nullptr, optPrintLink},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The one way out for bad input in this file. Being [[noreturn]], it lets functions with a result,
// such as tlsVersion, end in a call to it without a return statement, and it lets callers treat
// the condition they tested as settled afterwards.
[[noreturn]] void refuse(const std::string& text)
{
    // Thrown rather than printed, so the caller decides how the line is reported and nothing
    // half-filled is handed back: the StartupOptions under construction is destroyed as the
    // exception passes.
    throw StartupError(text);
}

/// The version --tls-min-version names.
int tlsVersion(std::string_view text)
{
    // The text is compared whole, so "1.20", "TLS1.2" or a trailing blank is refused instead of
    // being read as something near it. The result is OpenSSL's own version constant, not a number
    // built from the digits.
    if (text == "1.2")
        return TLS1_2_VERSION;
    if (text == "1.3")
        return TLS1_3_VERSION;
    refuse("--tls-min-version '" + std::string(text) + "': expected 1.2 or 1.3" + seeHelp);
}

/// The certificates and keys given: one pair replaces the defaults; a
/// second pair, of the other key type, goes beside it.
void takeCertificates(const std::vector<std::string>& certificates, const std::vector<std::string>& keys,
                      TlsFiles& files)
{
    // Checked before the pairing below, so with three --cert and three --key the message is about
    // the excess, not the pairing. When both are given too often, --cert is the one named.
    if (certificates.size() > 2 || keys.size() > 2)
        refuse(std::string(certificates.size() > 2 ? "--cert" : "--key") +
               " given more than twice: one certificate per key type, ECDSA and RSA" + seeHelp);
    // Either list reaching two is enough to demand a full second pair. Two --cert with one --key,
    // or with none, gets past this test and is refused just below, so index 1 exists in both lists
    // by the time it is read.
    if (certificates.size() == 2 || keys.size() == 2)
    {
        // A single --cert without --key is not caught here: the counts matter only once one of
        // them is two. In that case the certificate is replaced and the key keeps its default
        // path.
        if (certificates.size() != keys.size())
            refuse(std::string("two certificates need two keys: --cert and --key, in the same order, twice") +
                   seeHelp);
        // Pairs are matched by position alone: the second --cert belongs to the second --key,
        // wherever the two stand among the other options. Whether a key fits its certificate, and
        // whether the types differ, is not looked at here, since only paths are handled.
        files.secondChain = certificates[1];
        files.secondKey = keys[1];
    }
    // Each list is tested by itself, so what was not given keeps the default path already in
    // files. For two pairs, both tests hold and the first pair lands here.
    if (!certificates.empty())
        files.certificateChain = certificates[0];
    if (!keys.empty())
        files.privateKey = keys[0];
}

/// --print-link's HOST[:PORT] into the link to print; the port is that of
/// --listen unless given.
void takeLinkAddress(std::string_view text, StartupOptions& options)
{
    // Returns nothing because this function has no result to give; refuse() throws inside it, so
    // the lines after each malformed() call run only for input that passed.
    auto malformed = [&](const char* why) {
        refuse("--print-link '" + std::string(text) + "': " + why + ", expected HOST or HOST:PORT" + seeHelp);
    };
    // Holds the pieces splitHostPort finds: the host, whether it stood in brackets, and the port
    // if there was one.
    HostPort parts;
    // The third argument lets the port be missing, which is why parts.port is tested before it is
    // read below. On failure splitHostPort hands back the reason as text, and null means success,
    // as ServerLink::checkHost does too.
    if (const char* why = splitHostPort(text, parts, true))
        malformed(why);
    // Checks the host by the link's own rules, with the brackets reported separately, because the
    // link must be readable by the client's parser later. A host refused now would otherwise
    // surface only when a user tries the link.
    if (const char* why = ServerLink::checkHost(parts.host, parts.bracketed))
        malformed(why);
    // The fallback is the port of --listen, or its default, and is final here since the option
    // loop has ended: with --print-link HOST followed by --listen on port 8443, the link still
    // carries 8443. Both branches yield an optional, empty only when portNumber rejects the text.
    const auto number = parts.port ? portNumber(*parts.port) : options.listenEndpoint.port();
    if (!number)
        malformed("the port must be a number from 1 to 65535");
    // Host and port are the part of the link filled here. parseCommandLine adds the user name
    // after this call, and the pins are left untouched.
    options.link.host = std::string(parts.host);
    options.link.port = *number;
}

/// HOST:PORT of a server connections are passed on to: an IP address or a
/// name, looked up now (the first address it has).
tcp::endpoint parseBackend(std::string_view text, const std::string& option)
{
    // Declared to return an endpoint only so that callers can write "return malformed(...)" in a
    // function with a result; it never does return, as refuse() throws. The option name is passed
    // in because --fallback and --pass-sni share this parser and each wants its own name in the
    // message.
    auto malformed = [&](const std::string& why) -> tcp::endpoint {
        refuse(option + " '" + std::string(text) + "': " + why + ", expected HOST:PORT" + seeHelp);
    };
    // Unlike the parsers for --name-server and --print-link, this one does not ask splitHostPort
    // to let the port be missing: a backend has no default port, so the port is read below without
    // a test.
    HostPort parts;
    if (const char* why = splitHostPort(text, parts))
        return malformed(why);
    // Parsed before the host, so a bad port is refused without waiting on a name lookup.
    const auto number = portNumber(*parts.port);
    if (!number)
        return malformed("the port must be a number from 1 to 65535");
    // With an error_code make_address does not throw. A set ec is no failure yet: it only says
    // that the host is not an address literal, and an unbracketed host may still be a name.
    error_code ec;
    const auto address = asio::ip::make_address(std::string(parts.host), ec);
    // Brackets promise an IPv6 literal, so a name or an IPv4 address inside them is refused here
    // instead of going on to the lookup or being accepted as if the brackets were absent.
    if (parts.bracketed && (ec || !address.is_v6()))
        return malformed("the host in brackets must be an IPv6 address");
    // A literal is complete as it stands and returns without touching the resolver, so such a
    // backend does not depend on name service being up at start.
    if (!ec)
        return {address, *number};
    // This context serves the resolver's constructor; the call below is the blocking form of
    // resolve, so run() is not needed. Parsing the command line waits for the answer, and both
    // objects are gone when the function returns.
    asio::io_context lookups;
    tcp::resolver resolver(lookups);
    // The port is passed as a number in text, which saves looking up a service name and puts it
    // into each endpoint found.
    const auto found = resolver.resolve(std::string(parts.host), std::to_string(*number), ec);
    // An empty result is refused as well as an error, because begin() below needs at least one
    // entry. The system's reason is appended only when ec holds one.
    if (ec || found.empty())
        return malformed("cannot look up " + std::string(parts.host) + (ec ? ": " + ec.message() : ""));
    // Only the address leaves this function, not the name. The rest of the answer is dropped, so
    // there is no second address to try later.
    return found.begin()->endpoint();
}

/// --pass-sni NAME=HOST:PORT.
ProxySettings::PassRule parsePassRule(std::string_view text)
{
    // Splits at the first '='; everything after it belongs to HOST:PORT. Without any '=' the name
    // is left empty, and the refusal below then also keeps equals + 1 from being computed on npos,
    // where it would wrap to 0 and take the whole text as the backend.
    const auto equals = text.find('=');
    const std::string name = equals == std::string_view::npos ? "" : clienthello::normalName(text.substr(0, equals));
    // One test covers three cases: no '=', nothing before it, and a name that normalName answers
    // with an empty string.
    if (name.empty())
        refuse("--pass-sni '" + std::string(text) + "': expected NAME=HOST:PORT with NAME a host name" + seeHelp);
    // The 0 is the PROXY header version, meaning none. It is provisional: parseCommandLine writes
    // the final version into every rule after the loop. The option text passed down includes the
    // name, so a bad backend is reported as --pass-sni NAME= 'HOST:PORT' and can be found among
    // several rules.
    return {name, {parseBackend(text.substr(equals + 1), "--pass-sni " + name + "="), 0}};
}

/// The PROXY header version of --fallback-proxy-protocol and the like.
int proxyHeaderVersion(std::string_view text, const char* option)
{
    // The comparison admits exactly one character, so subtracting '0' gives the version itself:
    // '2' - '0' is 2. Zero cannot come out of here and stays free to mean no header.
    if (text == "1" || text == "2")
        return text[0] - '0';
    refuse(std::string(option) + " '" + std::string(text) + "': expected 1 or 2" + seeHelp);
}

/// Longest time limit: a year, far beyond any sensible one, and far from
/// overflowing the event loop's clock.
constexpr std::uint64_t maxSeconds = 366ull * 24 * 3600;
/// Most event loops: far more than any machine has cores.
constexpr std::uint64_t maxThreads = 1024;
/// Largest session cap: more than any descriptor table holds.
constexpr std::uint64_t maxSessionCap = 100'000'000;
/// Datagrams per second an association may be allowed.
constexpr std::uint64_t maxUdpRate = 10'000'000;
} // namespace

// Takes an IP literal and looks nothing up, unlike parseBackend: a name server given by name would
// need a name server to find it. Each use of --name-server goes through here, and the port falls
// back to 53.
asio::ip::udp::endpoint parseNameServer(std::string_view text)
{
    auto malformed = [&](const char* why) -> asio::ip::udp::endpoint {
        refuse("--name-server '" + std::string(text) + "': " + why + ", expected IP or IP:PORT" + seeHelp);
    };
    HostPort parts;
    if (const char* why = splitHostPort(text, parts, true))
        return malformed(why);
    // A missing port and a bad one are kept apart: only the first gets the default, while a port
    // that is present but unreadable, or outside 1 to 65535, leaves the optional empty and is
    // refused.
    const auto number = parts.port ? portNumber(*parts.port) : nameServerPort;
    if (!number)
        return malformed("the port must be a number from 1 to 65535");
    error_code ec;
    // A scope would be lost on the way to the resolver: refused with the rest.
    auto address = asio::ip::make_address(std::string(parts.host), ec);
    // Three separate refusals: text that is no address, an IPv4 address in brackets, and an
    // address with a scope such as %eth0. The last needs its own search for '%', because
    // make_address accepts a scope and leaves ec clear.
    if (ec || (parts.bracketed && !address.is_v6()) || parts.host.find('%') != std::string_view::npos)
        return malformed("the host must be an IP address");
    return asio::ip::udp::endpoint(address, *number);
}

// Order on the command line does not matter for options that depend on one another: the loop only
// records, and the checks follow when everything is known. Where a single value is given twice,
// the last one stands; name servers, destination rules, proxy sources and pass rules add up. The
// environment is reached through the function passed in, so a caller can supply its own.
StartupOptions parseCommandLine(int argc, char** argv, const EnvironmentLookup& environment)
{
    // Starts with every default, the same values usageText prints. An option that is not given
    // leaves its field alone.
    StartupOptions options;
    // Optional, so that an empty value can be told from none. --user '' counts as given: for
    // --print-link it does not fall back to TLSOCKS_USER but goes on to checkCredential as it is.
    std::optional<std::string> userName;
    std::optional<std::string> passwordFile;
    std::optional<std::string> usersFile;
    // --print-link HOST[:PORT]: read once --listen, which gives its default port, is known.
    std::string linkAddress;
    // --cert and --key each name one file, or two for two key types.
    std::vector<std::string> certificates;
    // Order within each list is what pairs a key with its certificate, so takeCertificates gets
    // both as they were given.
    std::vector<std::string> keys;
    // Held apart until the loop ends, since --fallback may come later on the line and assigns a
    // whole new Backend with header 0, which would wipe out a version stored in it earlier.
    std::optional<int> fallbackProxyHeader;
    // One version for all --pass-sni rules, kept aside for the same reason: rules can still be
    // added after this option has been read.
    std::optional<int> passProxyHeader;

    // getopt_long takes any unambiguous beginning of a long name, so --metrics would pass for
    // --metrics-listen, and a script relying on that could break when a new option shares the
    // beginning. It has to run before the loop, which could no longer tell a shortened name from a
    // full one.
    refuseAbbreviations(argc, argv, longOptions, seeHelp);
    opterr = 0; // every refusal is reported as one line by the caller
    // In GNU getopt 0, unlike 1, also drops the place kept inside a group of short options. The
    // early return for -h needs this: after "-hV" the parser would still be pointing at the V.
    optind = 0; // start afresh, so the parser can run more than once
    for (;;)
    {
        int longIndex = -1;
        // The leading ':' makes a missing value come back as ':' instead of '?', which gives the
        // two mistakes their own messages below. With nothing printed by getopt itself, this
        // return value is the only sign of an error.
        int id = getopt_long(argc, argv, ":hV", longOptions, &longIndex);
        if (id == -1)
            break;
        switch (id)
        {
        case optUser:
            userName = optarg;
            break;
        case optPasswordFile:
            passwordFile = optarg;
            break;
        case optAllowNoAuth:
            options.settings.allowNoAuth = true;
            break;
        case optAcceptMethodLists:
            options.settings.acceptMethodLists = true;
            break;
        case optAcceptIpv6Requests:
            options.settings.acceptIpv6Requests = true;
            break;
        case optHalfClose:
            options.settings.halfClose = true;
            break;
        case optRelayBuffer:
            // The bound is the most TlsStream writes at once, so one relay chunk fits one write.
            // The help spells the range out as a number, so a change to the constant has to be
            // carried into usageText by hand.
            options.settings.relayBufferSize =
                positiveNumber("relay-buffer", optarg, TlsStream::maxWriteSize, seeHelp);
            break;
        case optListen:
            options.listenEndpoint = parseListenEndpoint(optarg, "--listen", seeHelp);
            break;
        case optCert:
            // Only collected here. How many there may be, and which key each goes with, is settled
            // by takeCertificates once the loop is over.
            certificates.push_back(optarg);
            break;
        case optKey:
            keys.push_back(optarg);
            break;
        case optDh:
            options.tlsFiles.dhParameters = optarg;
            break;
        case optTlsMinVersion:
            options.tlsPolicy.minVersion = tlsVersion(optarg);
            break;
        case optCiphers:
            options.tlsPolicy.ciphers = optarg;
            break;
        case optCiphersuites:
            options.tlsPolicy.ciphersuites = optarg;
            break;
        case optClientCa:
            options.tlsFiles.clientCa = optarg;
            break;
        case optClientCrl:
            options.tlsFiles.clientCrl = optarg;
            break;
        case optLoginByCertificate:
            options.settings.loginByCertificate = true;
            break;
        case optTicketKeyFile:
            options.tlsFiles.ticketKeys = optarg;
            break;
        case optNameServer:
            // Appended in the order given, which is the order the help promises they are asked in.
            // Since each is parsed on the spot, the first malformed one ends the start-up.
            options.settings.nameServers.push_back(parseNameServer(optarg));
            break;
        case optHandshakeTimeout:
            // The bound maxSeconds keeps the duration far below what the clock's arithmetic can
            // hold once it is added to the current time. This holds for all the time options,
            // which share it.
            options.settings.handshakeTimeout =
                std::chrono::seconds(positiveNumber("handshake-timeout", optarg, maxSeconds, seeHelp));
            break;
        case optIdleTimeout:
            options.settings.idleTimeout =
                std::chrono::seconds(positiveNumber("idle-timeout", optarg, maxSeconds, seeHelp));
            break;
        case optConnectTimeout:
            options.settings.connectTimeout =
                std::chrono::seconds(positiveNumber("connect-timeout", optarg, maxSeconds, seeHelp));
            break;
        case optRaceAddresses:
            options.settings.raceAddresses = true;
            break;
        case optUdp:
            options.settings.udp = true;
            break;
        case optUdpMaxDatagram:
            // The bound is the largest payload a UDP datagram over IPv4 can carry: 65535 less 20
            // bytes of IP header and 8 of UDP header is 65507, the figure the help gives.
            options.settings.udpLimits.maxDatagram =
                positiveNumber("udp-max-datagram", optarg, socks5::maxUdpPayload, seeHelp);
            break;
        case optUdpRate:
            options.settings.udpLimits.rate = positiveNumber("udp-rate", optarg, maxUdpRate, seeHelp);
            break;
        case optUdpMaxDestinations:
            // Borrows the session cap as its upper bound; the two counts are otherwise unrelated,
            // so changing maxSessionCap moves this limit and the one for pending sessions too.
            options.settings.udpLimits.maxDestinations =
                positiveNumber("udp-max-destinations", optarg, maxSessionCap, seeHelp);
            break;
        case optUdpIdleTimeout:
            options.settings.udpLimits.idleTimeout =
                std::chrono::seconds(positiveNumber("udp-idle-timeout", optarg, maxSeconds, seeHelp));
            break;
        case optMaxSessions:
            options.settings.maxSessions = positiveNumber("max-sessions", optarg, maxSessionCap, seeHelp);
            break;
        case optMaxPendingPerAddress:
            options.settings.maxPendingPerAddress =
                positiveNumber("max-pending-per-address", optarg, maxSessionCap, seeHelp);
            break;
        case optIpv6ClientPrefix:
            // An IPv6 address has 128 bits, so a longer prefix has no meaning. The bound also
            // means that the cast to unsigned loses nothing.
            options.settings.ipv6ClientPrefix =
                static_cast<unsigned>(positiveNumber("ipv6-client-prefix", optarg, 128, seeHelp));
            break;
        case optErrorReplies:
            options.settings.errorReplies = true;
            break;
        case optAllowDestination:
            options.settings.destinationRules.allow(optarg);
            break;
        case optDenyDestination:
            options.settings.destinationRules.deny(optarg);
            break;
        case optUsersFile:
            usersFile = optarg;
            break;
        case optAccessLog:
            // Stored first and tested after, which is harmless because refuse() abandons options
            // altogether. The empty word is what a quoted but unset shell variable leaves behind.
            options.settings.accessLog = optarg;
            if (options.settings.accessLog.empty())
                refuse(std::string("--access-log '': expected a file or -") + seeHelp);
            break;
        case optNoTrace:
            options.settings.trace = false;
            break;
        case optThreads:
            // Zero is a setting of its own here, one loop per core, and is picked out before
            // positiveNumber, which is for counts from 1 up. The match is on the exact text "0";
            // any other spelling goes to positiveNumber.
            options.threads = std::string_view(optarg) == "0"
                                  ? 0
                                  : static_cast<unsigned>(positiveNumber("threads", optarg, maxThreads, seeHelp));
            break;
        case optReloadOnHup:
            options.reloadOnHangUp = true;
            break;
        case optDrainSeconds:
            options.drainSeconds = std::chrono::seconds(positiveNumber("drain-seconds", optarg, maxSeconds, seeHelp));
            break;
        case optProxyProtocol:
            options.settings.proxyProtocol = true;
            break;
        case optProxyFrom:
            options.settings.proxySources.allowPeer(optarg);
            break;
        case optFallback:
            // Replaces the whole Backend, so a second --fallback wins entirely. A host name is
            // looked up at this point, in the middle of parsing, and its header version stays 0
            // until the checks after the loop.
            options.settings.fallback = ProxySettings::Backend{parseBackend(optarg, "--fallback"), 0};
            break;
        case optFallbackProxyProtocol:
            fallbackProxyHeader = proxyHeaderVersion(optarg, "--fallback-proxy-protocol");
            break;
        case optPassSni:
        {
            // The rule carries the normalised name, and the search below uses that form, so two
            // spellings that normalise alike count as the same name and are refused.
            auto rule = parsePassRule(optarg);
            if (options.settings.passRuleFor(rule.name))
                refuse("--pass-sni " + rule.name + " given twice" + seeHelp);
            // Added only after the duplicate test, or the rule would find itself. The move comes
            // last because rule.name is read above.
            options.settings.passSni.push_back(std::move(rule));
            break;
        }
        case optPassSniProxyProtocol:
            passProxyHeader = proxyHeaderVersion(optarg, "--pass-sni-proxy-protocol");
            break;
        case optMetricsListen:
            options.settings.metricsEndpoint = parseListenEndpoint(optarg, "--metrics-listen", seeHelp);
            break;
        case optHashPassword:
            // The action is a single field, so of several action options the last one decides:
            // --check --print-pin prints the pin. hashUser keeps its value even if a later option
            // changes the action.
            options.action = StartupOptions::Action::hashPassword;
            options.hashUser = optarg;
            break;
        case optCheck:
            options.action = StartupOptions::Action::check;
            break;
        case optPrintPin:
            options.action = StartupOptions::Action::printPin;
            break;
        case optPrintLink:
            options.action = StartupOptions::Action::printLink;
            linkAddress = optarg;
            break;
        case 'h':
            // Leaves at once, skipping the rest of the line, the cross-checks and the credentials,
            // so help works on a machine with nothing configured. Options before it have already
            // been read, though: a bad value ahead of --help is still refused.
            options.action = StartupOptions::Action::help;
            return options;
        case 'V':
            options.action = StartupOptions::Action::version;
            return options;
        // By now optind has moved past the option, which was the last word of the line, so
        // argv[optind - 1] is that option just as it was typed.
        case ':':
            // Only long options take values, and their value is the next word.
            refuse(std::string("option '") + argv[optind - 1] + "' needs an argument" + seeHelp);
        // '?' ends up here, getopt_long's answer to an option it does not know. So does an id that
        // has an entry in longOptions but no case above, which makes a forgotten case show up as
        // an unknown option.
        default:
            refuse("unknown option '" + offendingOption(argv) + "'" + seeHelp);
        }
    }
    // GNU getopt moves words that are not options to the end while it scans, so "tlsocks extra
    // --udp" still reads --udp first and then finds "extra" here. The program takes no such words,
    // and the first one is named.
    if (optind < argc)
        refuse(std::string("unexpected argument '") + argv[optind] + "'" + seeHelp);
    // The rules say whose PROXY headers to believe, which means nothing while no header is read.
    // Refusing the pair tells the operator that the filter they wrote would not be in force.
    if (!options.settings.proxySources.empty() && !options.settings.proxyProtocol)
        refuse(std::string("--proxy-from needs --proxy-protocol") + seeHelp);
    // Must come before the assignment below: fallback is an optional, and reaching through it
    // while empty is undefined behaviour.
    if (fallbackProxyHeader && !options.settings.fallback)
        refuse(std::string("--fallback-proxy-protocol needs --fallback") + seeHelp);
    if (fallbackProxyHeader)
        options.settings.fallback->proxyHeader = *fallbackProxyHeader;
    if (passProxyHeader && options.settings.passSni.empty())
        refuse(std::string("--pass-sni-proxy-protocol needs --pass-sni") + seeHelp);
    // Writes to every rule, whether or not a version was given. With two rules and
    // --pass-sni-proxy-protocol 2 both get 2; without the option both get 0, no header.
    for (auto& rule : options.settings.passSni)
        rule.backend.proxyHeader = passProxyHeader.value_or(0);
    // Follows from --fallback and has no option of its own: agreeing to http/1.1 in the handshake
    // makes sense only when there is a web server to pass the browser on to.
    options.tlsPolicy.answerHttp = options.settings.fallback.has_value();
    takeCertificates(certificates, keys, options.tlsFiles);
    // A copy of one fact about the TLS files for code that sees only the settings. An empty path
    // stands for "not given", so --client-ca '' counts as no client CA here and in the two checks
    // below. It has to follow the loop, when the paths are final.
    options.settings.clientCertificates = !options.tlsFiles.clientCa.empty();
    options.settings.sharedTicketKeys = !options.tlsFiles.ticketKeys.empty();
    if (!options.tlsFiles.clientCrl.empty() && options.tlsFiles.clientCa.empty())
        refuse(std::string("--client-crl needs --client-ca") + seeHelp);
    // Without a client CA no certificate is asked for or verified, so there would be no common
    // name to log a client in by.
    if (options.settings.loginByCertificate && options.tlsFiles.clientCa.empty())
        refuse(std::string("--login-by-certificate needs --client-ca") + seeHelp);
    // These two actions still pass through every check above, so a contradictory line is refused
    // for them as well. They leave before the users file is loaded and before any credential is
    // asked for.
    if (options.action == StartupOptions::Action::hashPassword ||
        options.action == StartupOptions::Action::printPin)
        return options; // needs no credentials of its own
    if (options.action == StartupOptions::Action::printLink)
    {
        // The user name alone: a link never carries a password.
        takeLinkAddress(linkAddress, options);
        // The environment is asked only when --user was absent, so the command line wins. No
        // password is looked for on this path, neither in a file nor in TLSOCKS_PASSWORD.
        if (!userName)
            userName = environment("TLSOCKS_USER");
        // Still empty means that neither source had a name. This is kept apart from a name that is
        // present but unacceptable, which the next call judges with a message of its own.
        if (!userName)
            refuse(std::string("--print-link needs a user name: use --user NAME or set TLSOCKS_USER") + seeHelp);
        checkCredential(*userName, "the user name", "--user NAME or TLSOCKS_USER");
        options.link.userName = *userName;
        return options;
    }

    // With a users file, or logins by certificate, the single user of
    // --user is optional: it is one more user when given.
    if (usersFile)
        options.settings.users = std::make_shared<const UserTable>(UserTable::load(*usersFile));
    // Returns without a single user only if none of the four sources has anything. Any one of
    // them, a lone TLSOCKS_PASSWORD for example, sends control on to readCredentials, so half a
    // pair is not dropped here unnoticed.
    if ((usersFile || options.settings.loginByCertificate) && !userName && !passwordFile &&
        !environment("TLSOCKS_USER") && !environment("TLSOCKS_PASSWORD"))
        return options;

    // Reached by a normal start and by --check alike. The user name and password are written
    // straight into the settings, beside any table loaded above, which is how the single user and
    // the users file can both be in force.
    readCredentials(userName, passwordFile, environment, options.settings.userName,
                    options.settings.password);
    return options;
}

namespace
{
/// A limit's value, or "none" for zero.
std::string limitText(std::uint64_t value)
{
    // In the limits shown through this function zero switches the limit off, and a bare 0 in the
    // help could be read as "nothing allowed". So 0 prints as "none" and 30 as "30".
    return value == 0 ? "none" : std::to_string(value);
}
} // namespace

// Defaults follow the code by themselves, but ranges and fixed figures in the prose, such as 1 to
// 65507 or 250 ms, are plain text and must be kept in step by hand. So must the list of options,
// which is written separately from longOptions. --no-trace shows the opposite of its field, since
// the option turns on the absence of the trace.
std::string usageText()
{
    // Every default shown is read from the values the program starts with,
    // so the text cannot disagree with them.
    const StartupOptions defaults;
    // Only an example of the bracket notation, built with the default port so that it matches the
    // default address printed just before it.
    const tcp::endpoint anyV6{asio::ip::address_v6::any(), defaults.listenEndpoint.port()};
    // Starting from a std::string makes each + that follows a string concatenation, even beside a
    // plain character pointer. The text is cut into raw literals around the inserted values: R"()
    // followed by a new line opens a piece whose first character is the closing parenthesis of
    // "(default: ...)". Inside a piece quotes and line breaks stand as they are, but a parenthesis
    // directly followed by a quote would end it.
    return std::string(R"(Usage: tlsocks [OPTION]...
SOCKS5 proxy behind TLS: clients connect over TLS, log in with a user name
and password, and CONNECT to a host by name or IPv4 address; tlsocks relays
their bytes to it over plain TCP.

Credentials (a user and its password, or a users file, or both):
      --user NAME            user name clients must present (1-255 bytes);
                               default: the environment variable TLSOCKS_USER
      --password-file FILE   read the password from FILE (1-255 bytes; one
                               trailing newline is removed); default: the
                               environment variable TLSOCKS_PASSWORD

Methods:
      --allow-no-auth        also admit clients that offer no authentication
                               (default: )") +
           onOrOff(defaults.settings.allowNoAuth) + R"()
      --accept-method-lists  read greetings that offer several methods, as
                               curl and most other clients send them, and pick
                               user name/password from the list (default: )" +
           onOrOff(defaults.settings.acceptMethodLists) + R"(,
                               only single-method greetings are accepted)

Requests:
      --accept-ipv6-requests serve a CONNECT that carries an IPv6 address
                               (address type 4), as browsers and curl send
                               for an IPv6 literal; the destination rules
                               judge the address (default: )" +
           onOrOff(defaults.settings.acceptIpv6Requests) + R"(, such a
                               request is refused as an address type not
                               supported)

UDP:
      --udp                  serve UDP ASSOCIATE: datagrams inside the TLS
                               connection (tlsocks-connect) or through a
                               relay port opened for the client, whose
                               datagrams are NOT encrypted (default: )" +
           onOrOff(defaults.settings.udp) + R"(, refused as a command
                               not supported)
      --udp-max-datagram BYTES
                             relay payloads of up to BYTES, 1 to 65507
                               (default: )" +
           std::to_string(defaults.settings.udpLimits.maxDatagram) + R"()
      --udp-rate N           let each association send N datagrams per
                               second, with a burst of one second's worth
                               (default: )" +
           limitText(defaults.settings.udpLimits.rate) + R"()
      --udp-max-destinations N
                             let each association send to N destinations
                               (default: )" +
           std::to_string(defaults.settings.udpLimits.maxDestinations) + R"()
      --udp-idle-timeout SECONDS
                             end an association in which no datagram has
                               moved for this long (default: )" +
           std::to_string(defaults.settings.udpLimits.idleTimeout.count()) + R"()

Relay:
      --half-close           when one side ends its stream, end sending toward
                               the other and keep the other direction going
                               until it ends too, as ncat and nc -N need
                               (default: )" +
           onOrOff(defaults.settings.halfClose) + R"(, the first end of stream
                               ends both directions)
      --relay-buffer BYTES   read and write up to BYTES at a time in each
                               direction of a relay, 1 to 262144; above
                               16384 a chunk goes to the client as full TLS
                               records in one write (default: )" +
           std::to_string(defaults.settings.relayBufferSize) + R"(; the
                               packaged service uses 65536)

Limits:
      --handshake-timeout SECONDS
                             end a session that has not reached the relay
                               this long after its connection was accepted
                               (default: )" +
           limitText(defaults.settings.handshakeTimeout.count()) + R"()
      --idle-timeout SECONDS end a relay in which no byte has moved either
                               way for this long (default: )" +
           limitText(defaults.settings.idleTimeout.count()) + R"()
      --connect-timeout SECONDS
                             give up connecting to a destination after this
                               long, all its addresses tried (default: )" +
           limitText(static_cast<std::uint64_t>(defaults.settings.connectTimeout.count())) + R"()
      --race-addresses       race the addresses of a destination (Happy
                               Eyeballs, RFC 8305): the families alternate,
                               each next attempt starts 250 ms after the one
                               before unless that one failed sooner (at most
                               8 wait at once, the oldest giving way), and
                               the first to connect is kept (default: )" +
           onOrOff(defaults.settings.raceAddresses) + R"(, one
                               after the other in the order looked up))
      --max-sessions N       serve N sessions at the most; a connection beyond
                               them is closed at once (default: )" +
           limitText(defaults.settings.maxSessions) + R"()
      --max-pending-per-address N
                             at most N sessions per client address that have
                               not reached the relay yet (default: )" +
           limitText(defaults.settings.maxPendingPerAddress) + R"()
      --ipv6-client-prefix BITS
                             count IPv6 clients by their first BITS bits,
                               1 to 128, in the caps and in the share of
                               login checks each client gets (default: )" +
           std::to_string(defaults.settings.ipv6ClientPrefix) + R"(;
                               IPv4 clients count by their address)
      --allow-destination RULE
                             reach only destinations that an allow rule
                               covers (default: every destination)
      --deny-destination RULE
                             never reach destinations that the rule covers;
                               deny wins over allow (default: none). RULE is
                               ADDRESS[/PREFIX][:PORT[-PORT]] (IPv6 in
                               brackets when a port follows: [::1]:22),
                               *[:PORT[-PORT]] for any address, or
                               private[:PORT[-PORT]]: loopback, RFC 1918,
                               link-local, carrier-grade NAT, unique-local,
                               multicast, broadcast, the other blocks never
                               routed publicly, unspecified and this host's
                               own addresses.
                               Repeat either option for several rules.
      --users-file FILE      also admit the users of FILE: one NAME:HASH line
                               each, HASH a yescrypt, SHA-512-crypt or bcrypt
                               hash (tlsocks --hash-password, mkpasswd,
                               openssl passwd -6); the file must not be
                               readable by group or others. A user and
                               password become optional (default: none)
      --hash-password NAME   read a password from standard input (without
                               echo on a terminal) and print the line for
                               NAME to add to the users file
      --error-replies        before closing, send the SOCKS5 reply or login
                               status that says why (default: )" +
           onOrOff(defaults.settings.errorReplies) + R"(, close
                               without a word)

Threads:
      --threads N            run N event loops, each on a thread of its own,
                               and spread the sessions over them; 0: one per
                               core (default: )" +
           std::to_string(defaults.threads) + R"()

Behind a load balancer:
      --proxy-protocol       every connection starts with a PROXY protocol
                               header, version 1 or 2 (HAProxy's send-proxy
                               or send-proxy-v2), read before the TLS
                               handshake; the client it names is the one in
                               the access log and the per-address cap. A
                               connection without a valid header is closed
                               (default: )" +
           onOrOff(defaults.settings.proxyProtocol) + R"()
      --proxy-from RULE      believe headers only from peers the rule covers:
                               ADDRESS[/PREFIX], * or private; repeatable. A
                               connection from any other peer is closed, since
                               its header could name any client (default:
                               loopback peers only)

Sharing the port with a website:
      --fallback HOST:PORT   after the TLS handshake, relay a client whose
                               first bytes are not SOCKS5 (a browser, a
                               scanner) to HOST:PORT over plain TCP, those
                               bytes included: a web server. A browser
                               offering ALPN http/1.1 is answered with it
                               (default: none, such a client is closed)
      --fallback-proxy-protocol 1|2
                             send the fallback server a PROXY header of
                               that version first, naming the client
                               (default: none)
      --pass-sni NAME=HOST:PORT
                             do not answer a TLS ClientHello whose server
                               name is NAME: pass the connection on as it is,
                               ClientHello included, to HOST:PORT (an HTTPS
                               server with its own certificate); repeatable.
                               Other names get this server's handshake
                               (default: none)
      --pass-sni-proxy-protocol 1|2
                             send those servers a PROXY header of that
                               version first (default: none)

Listening and TLS:
      --listen HOST:PORT     address to listen on (default: )" +
           endpointText(defaults.listenEndpoint) + R"();
                               an IPv6 address goes in brackets: )" +
           endpointText(anyV6) + R"(
      --cert FILE            PEM certificate chain (default: )" +
           defaults.tlsFiles.certificateChain + R"()
      --key FILE             unencrypted PEM private key (default: )" +
           defaults.tlsFiles.privateKey + R"()
      --dh FILE              PEM Diffie-Hellman parameters (default: )" +
           defaults.tlsFiles.dhParameters + R"()
                             Give --cert and --key twice for an ECDSA and an
                               RSA certificate side by side; clients that can
                               check ECDSA get it.
                             Relative paths are taken from the working directory.
      --tls-min-version VERSION
                             lowest TLS version a client may use, 1.2 or
                               1.3 (default: the TLS library's, 1.2 on
                               Debian)
      --ciphers LIST         TLS 1.2 ciphers, in OpenSSL's cipher list
                               syntax (default: the TLS library's)
      --ciphersuites LIST    TLS 1.3 cipher suites, separated by colons
                               (default: the TLS library's); neither
                               changes the key exchanges, which stay
                               X25519, P-256, P-384 and ffdhe2048
      --ticket-key-file FILE resume TLS sessions with the keys in FILE, one
                               per line, each the base64 of 80 random bytes
                               (openssl rand 80 | base64 -w0); the first seals
                               new tickets, the others still open theirs.
                               Instances behind one balancer share the file,
                               which must not be readable by group or others
                               (default: a key of the process's own)

Client certificates:
      --client-ca FILE       clients must present a certificate issued by one
                               of FILE's PEM certificates (for client
                               authentication, at most )" +
           std::to_string(clientChainDepth) + R"( intermediates) or
                               the handshake fails (default: none, clients are
                               not asked)
      --client-crl FILE      refuse the certificates that FILE's PEM
                               revocation lists revoke; once a list has
                               expired, every client is refused (default: none)
      --login-by-certificate a client with a verified certificate may choose
                               "no authentication" and is known by the
                               certificate's common name; a user and password
                               become optional (default: )" +
           onOrOff(defaults.settings.loginByCertificate) + R"(, the password is
                               asked too)

Name resolution:
      --name-server IP[:PORT]
                             ask this name server (port )" +
           std::to_string(nameServerPort) + R"( unless given; an
                               IPv6 address with a port goes in brackets:
                               [::1]:5353); repeat it for several, asked in
                               turn (default: the name servers of
                               /etc/resolv.conf)

Operating it:
      --access-log FILE      write one line per session when it ends (who,
                               as whom, where to, how it ended, bytes each
                               way, how long) to FILE, or to standard error
                               with - (default: none)
      --metrics-listen HOST:PORT
                             serve Prometheus metrics at /metrics on this
                               address, 127.0.0.1:9843 for example
                               (default: none)
      --reload-on-hup        on SIGHUP read the credentials, users file and
                               TLS files again for new connections; open
                               sessions keep theirs (default: )" +
           onOrOff(defaults.reloadOnHangUp) + R"(, SIGHUP
                               ends the process)
      --drain-seconds N      on SIGTERM or SIGINT stop accepting and give
                               open sessions N seconds to end, then exit 0
                               (default: none, the signal ends the process)
      --no-trace             write no trace lines on standard output
                               (default: )" +
           onOrOff(!defaults.settings.trace) + R"(, the trace is written)

Other:
      --check                load the credentials and the TLS files, report,
                               and exit without listening
      --print-pin            print the pin of the certificate's public key
                               (sha256:BASE64) for tlsocks-connect --pin, and
                               exit
      --print-link HOST[:PORT]
                             print a tlsocks:// link to hand to a user of
                               tlsocks-connect, and exit: HOST and PORT as
                               clients reach this server (an IPv6 address
                               in brackets; PORT default: the port of the
                               listening address), the pin of the
                               certificate and the user name of --user or
                               TLSOCKS_USER; never a password
  -h, --help                 show this help and exit
  -V, --version              show the version and exit

Environment:
  TLSOCKS_USER       user name, when --user is not given
  TLSOCKS_PASSWORD   password, when --password-file is not given

Exit status: 0 on success or a normal end, 1 when start-up fails; the reason
is written to standard error as one line starting with "Exception: ".
)";
}
