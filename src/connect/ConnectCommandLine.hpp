#pragma once

#include "common/Options.hpp"
#include "connect/ConnectSettings.hpp"

#include <string>

/// What the user asked tlsocks-connect for on its command line.
struct ConnectOptions
{
    enum class Action
    {
        run,              ///< carry local clients to the server
        help,             ///< print the usage text
        version,          ///< print the version
        printCertificate, ///< print what the --cert certificate is known by
    };

    Action action = Action::run;
    ConnectSettings settings;
    /// The server's password is still to be asked for on the terminal (a
    /// LINK without --password-file or TLSOCKS_PASSWORD).
    bool askPassword = false;
};

/// Reads the options, then the credentials (options first, then the
/// environment variables TLSOCKS_USER and TLSOCKS_PASSWORD), and applies the
/// listening rules: a non-loopback address needs --allow-non-loopback and a
/// local login. With --cert and no user name from either, there is no login:
/// the certificate stands for it. Throws StartupError with a text that says
/// what is wrong; the text never contains a password. A LINK argument
/// (tlsocks://, see net/ServerLink.hpp) stands for --server, --pin and --user.
ConnectOptions parseConnectCommandLine(int argc, char** argv, const EnvironmentLookup& environment);

/// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool isLoopback(const asio::ip::address& address);

/// The text tlsocks-connect --help prints.
std::string connectUsageText();
