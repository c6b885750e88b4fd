#pragma once

#include "common/Net.hpp"
#include "common/Options.hpp"
#include "net/ServerLink.hpp"
#include "session/ProxySettings.hpp"
#include "server/TlsContext.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
        printLink,    ///< print the tlsocks:// link of `link`, its pins still to add
    };

    Action action = Action::run;
    ProxySettings settings;
    tcp::endpoint listenEndpoint{asio::ip::address_v4::any(), 8043};
    TlsFiles tlsFiles;
    TlsPolicy tlsPolicy;
    /// --reload-on-hup: SIGHUP reads the configuration again.
    bool reloadOnHangUp = false;
    /// --threads: event loops, each on a thread of its own; 0: one per core.
    unsigned threads = 1;
    /// --drain-seconds: on SIGTERM or SIGINT, open sessions get this long to
    /// end; zero: the signals end the process at once.
    std::chrono::seconds drainSeconds{0};
    /// With --hash-password: the user name of the line to print.
    std::string hashUser;
    /// With --print-link: the host, port and user name of the link to print.
    ServerLink link;
};

/// Reads the options, then the credentials (options first, then the
/// environment variables TLSOCKS_USER and TLSOCKS_PASSWORD) and checks them.
/// Throws StartupError with a text that says what is wrong; the text never
/// contains the password.
StartupOptions parseCommandLine(int argc, char** argv, const EnvironmentLookup& environment);

/// What ends every refusal of a bad option of tlsocks.
inline constexpr const char* serverSeeHelp = " (see tlsocks --help)";

/// "IP" or "IP:PORT" of a name server, an IPv6 address with a port in
/// brackets ("[::1]:5353"); the port is 53 unless given.
asio::ip::udp::endpoint parseNameServer(std::string_view text);

/// The text --help prints.
std::string usageText();
