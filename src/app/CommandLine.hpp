#pragma once

#include "common/Net.hpp"
#include "common/ProxySettings.hpp"
#include "server/TlsContext.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct option;

/// What the operator asked for on the command line.
struct StartupOptions
{
    enum class Action
    {
        run,     ///< serve clients
        check,   ///< build the settings and the TLS context, then stop
        help,    ///< print the usage text
        version, ///< print the version
        hashPassword, ///< read a password, print the users file line for `hashUser`
        printPin,     ///< print the public key pin of the certificate
    };

    Action action = Action::run;
    ProxySettings settings;
    tcp::endpoint listenEndpoint{asio::ip::address_v4::any(), 8043};
    TlsFiles tlsFiles;
    /// --reload-on-hup: SIGHUP reads the configuration again.
    bool reloadOnHangUp = false;
    /// --threads: event loops, each on a thread of its own; 0: one per core.
    unsigned threads = 1;
    /// --drain-seconds: on SIGTERM or SIGINT, open sessions get this long to
    /// end; zero: the signals end the process at once.
    std::chrono::seconds drainSeconds{0};
    /// With --hash-password: the user name of the line to print.
    std::string hashUser;
};

/// Looks up an environment variable; empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// Reads the options, then the credentials (options first, then the
/// environment variables TLSOCKS_USER and TLSOCKS_PASSWORD) and checks them.
/// Throws StartupError with a text that says what is wrong; the text never
/// contains the password.
StartupOptions parseCommandLine(int argc, char** argv, const EnvironmentLookup& environment);

/// What ends every refusal of a bad option of tlsocks.
inline constexpr const char* serverSeeHelp = " (see tlsocks --help)";

/// "HOST:PORT" with an IPv4 address or a bracketed IPv6 address, port 1 to 65535.
/// `option` names it in a refusal, which ends with `seeHelp`.
tcp::endpoint parseListenEndpoint(std::string_view text, const char* option = "--listen",
                                  const char* seeHelp = serverSeeHelp);

// The pieces of option parsing that tlsocks-connect shares.

/// getopt_long takes any unique prefix of a long option; "--password SECRET"
/// would then be read as --password-file and the secret end up in an error
/// message. Refuses any long option of argv that is not spelled out in full
/// in `table` (ended by an entry without a name), and a value given with '='
/// to an option that takes none.
void refuseAbbreviations(int argc, char** argv, const option* table, const char* seeHelp);
/// The option getopt_long just refused as unknown.
std::string offendingOption(char** argv);
/// The password of a file: its bytes less one trailing line end.
std::string readPasswordFile(const std::string& path);
/// The login from --user (or TLSOCKS_USER) and --password-file (or
/// TLSOCKS_PASSWORD), checked; the refusal never holds the password.
void readCredentials(std::optional<std::string> userName, const std::optional<std::string>& passwordFile,
                     const EnvironmentLookup& environment, std::string& userNameOut, std::string& passwordOut);
/// The process's environment variable; nothing when it is not set.
std::optional<std::string> processEnvironment(const char* name);
/// Refuses an empty credential or one longer than 255 bytes.
void checkCredential(const std::string& value, const char* what, const char* howToSet);
/// The number from 1 to 65535 that text spells, or nothing.
std::optional<unsigned short> portNumber(std::string_view text);
/// A whole number from 1 to `limit` for the option (named without its
/// dashes), or a refusal that says so.
std::uint64_t positiveNumber(const char* option, std::string_view text, std::uint64_t limit,
                             const char* seeHelp);
/// "on" or "off", as the usage texts show a default.
const char* onOrOff(bool value);
/// "0.0.0.0:8043", or "[::]:8043" for an IPv6 address.
std::string endpointText(const tcp::endpoint& endpoint);

/// "IP" or "IP:PORT" of a name server, an IPv6 address with a port in
/// brackets ("[::1]:5353"); the port is 53 unless given.
asio::ip::udp::endpoint parseNameServer(std::string_view text);

/// The text --help prints.
std::string usageText();
