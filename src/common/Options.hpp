#pragma once

// The option kit both programs read their command lines with: full spellings
// only, one way to write HOST:PORT, numbers in range, and the login from a
// file or the environment. Every refusal throws StartupError with one line
// that ends with the program's "see --help" text and never holds a password.

#include "common/Net.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

struct option;

/// Looks up an environment variable; empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// Longest user name or password: what the login's one length byte carries.
inline constexpr std::size_t maxCredentialLength = 255;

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
/// Reads one line from `in` and returns it without its line end ("\n" or
/// "\r\n"). When fd is a terminal, its echo is off while the line is read and
/// is restored afterwards, also when the read throws. Prints nothing: the
/// caller writes the prompt, and the new line after the input if it wants
/// one. Throws StartupError when the input ends before anything was read.
std::string readPasswordNoEcho(std::istream& in, int fd);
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

/// "HOST:PORT" cut in two; the host without its brackets.
struct HostPort
{
    std::string_view host;
    /// Nothing when the port may be left out and was.
    std::optional<std::string_view> port;
    /// The host was written in brackets (an IPv6 address, by the rule).
    bool bracketed = false;
};

/// Cuts "HOST:PORT" or "[IPV6]:PORT". With `portOptional`, also "HOST",
/// "[IPV6]" and an IPv6 address alone (more than one colon, no brackets).
/// Returns why it cannot be cut ("no port", "bad bracketed address", "an
/// IPv6 address must be written in brackets"), or nothing.
const char* splitHostPort(std::string_view text, HostPort& parts, bool portOptional = false);

/// "HOST:PORT" with an IPv4 address or a bracketed IPv6 address, port 1 to 65535.
/// `option` names it in a refusal, which ends with `seeHelp`.
tcp::endpoint parseListenEndpoint(std::string_view text, const char* option, const char* seeHelp);
