#include "common/Options.hpp"

#include "common/StartupError.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

namespace
{
[[noreturn]] void refuse(const std::string& text)
{
    throw StartupError(text);
}

/// Echo of a terminal off for the object's life time.
class EchoOff
{
public:
    explicit EchoOff(int fd) : fd(fd)
    {
        if (::tcgetattr(fd, &saved) != 0)
            throw StartupError(std::string("reading the password: ") + std::strerror(errno));
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH: what was typed before the prompt is discarded, not read as the password.
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
            throw StartupError(std::string("reading the password: ") + std::strerror(errno));
    }

    ~EchoOff() { ::tcsetattr(fd, TCSANOW, &saved); }

    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd;
    termios saved{};
};

std::string readLine(std::istream& in)
{
    std::string line;
    if (!std::getline(in, line) && line.empty())
        throw StartupError("reading the password: end of input");
    if (line.ends_with('\r'))
        line.pop_back();
    return line;
}
} // namespace

/// The password is the file's bytes, less one trailing line end, so a file
/// written with echo or an editor works as well as one written with printf.
std::string readPasswordFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        refuse("password file '" + path + "': " + std::strerror(errno));
    // Anything longer than a line end beyond the longest password is refused
    // below; there is no point reading a huge file whole.
    constexpr std::size_t readLimit = maxCredentialLength + 3;
    std::string password(readLimit, '\0');
    file.read(password.data(), static_cast<std::streamsize>(readLimit));
    if (file.bad())
        refuse("password file '" + path + "': read error");
    password.resize(static_cast<std::size_t>(file.gcount()));
    if (password.ends_with("\r\n"))
        password.resize(password.size() - 2);
    else if (password.ends_with('\n'))
        password.pop_back();
    return password;
}

/// getopt_long takes any unique prefix of a long option; "--password SECRET"
/// would then be read as --password-file and the secret end up in an error
/// message. Long options are accepted only when spelled out in full.
void refuseAbbreviations(int argc, char** argv, const option* table, const char* seeHelp)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
        if (arg == "--")
            return;
        if (!arg.starts_with("--"))
            continue;
        const auto equals = arg.find('=');
        const std::string_view name =
            arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
        const option* known = nullptr;
        for (const option* o = table; o->name != nullptr; ++o)
            if (name == o->name)
                known = o;
        if (known == nullptr)
            refuse("unknown option '" + std::string(arg.substr(0, 2 + name.size())) + "'" + seeHelp);
        if (known->has_arg == no_argument && equals != std::string_view::npos)
            refuse("option '--" + std::string(name) + "' takes no value" + seeHelp);
        if (known->has_arg == required_argument && equals == std::string_view::npos)
            ++i; // its value may look like anything
    }
}

/// The option getopt_long just refused as unknown. Unknown long options are
/// refused before getopt runs, so this is a short one, named by the character
/// getopt keeps for it: inside a cluster such as "-xy" optind still points at
/// the cluster, so argv[optind - 1] would be the word before it.
std::string offendingOption(char** argv)
{
    if (optopt != 0)
        return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}

/// The number from 1 to 65535 that text spells, or nothing.
std::optional<unsigned short> portNumber(std::string_view text)
{
    unsigned number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number == 0 ||
        number > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(number);
}

/// A whole number from 1 to `limit` for the option, or a refusal that says so.
std::uint64_t positiveNumber(const char* option, std::string_view text, std::uint64_t limit,
                             const char* seeHelp)
{
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number == 0 ||
        number > limit)
        refuse(std::string("--") + option + " '" + std::string(text) +
               "': expected a whole number from 1 to " + std::to_string(limit) + seeHelp);
    return number;
}

void checkCredential(const std::string& value, const char* what, const char* howToSet)
{
    if (value.empty())
        refuse(std::string(what) + " is empty" + " (set it with " + howToSet + ")");
    if (value.size() > maxCredentialLength)
        refuse(std::string(what) + " is longer than 255 bytes");
}

tcp::endpoint parseListenEndpoint(std::string_view text, const char* option, const char* seeHelp)
{
    auto malformed = [&](const char* why) -> tcp::endpoint {
        refuse(std::string(option) + " '" + std::string(text) + "': " + why + ", expected HOST:PORT" + seeHelp);
    };
    HostPort parts;
    if (const char* why = splitHostPort(text, parts))
        return malformed(why);
    const auto number = portNumber(*parts.port);
    if (!number)
        return malformed("the port must be a number from 1 to 65535");
    error_code ec;
    auto address = asio::ip::make_address(std::string(parts.host), ec);
    if (ec || address.is_v6() != parts.bracketed)
        return malformed("the host must be an IP address");
    return tcp::endpoint(address, *number);
}

const char* splitHostPort(std::string_view text, HostPort& parts, bool portOptional)
{
    parts = HostPort{text, std::nullopt, text.starts_with('[')};
    if (parts.bracketed)
    {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return "bad bracketed address";
        parts.host = text.substr(1, close - 1);
        if (close + 1 == text.size() && portOptional)
            return nullptr;
        if (close + 1 >= text.size() || text[close + 1] != ':')
            return "bad bracketed address";
        parts.port = text.substr(close + 2);
        return nullptr;
    }
    const auto colon = text.rfind(':');
    if (portOptional)
    {
        // One colon: a host and a port. With more, an IPv6 address alone.
        if (colon != std::string_view::npos && text.find(':') == colon)
        {
            parts.host = text.substr(0, colon);
            parts.port = text.substr(colon + 1);
        }
        return nullptr;
    }
    if (colon == std::string_view::npos)
        return "no port";
    parts.host = text.substr(0, colon);
    parts.port = text.substr(colon + 1);
    if (parts.host.find(':') != std::string_view::npos)
        return "an IPv6 address must be written in brackets";
    return nullptr;
}

void readCredentials(std::optional<std::string> userName, const std::optional<std::string>& passwordFile,
                     const EnvironmentLookup& environment, std::string& userNameOut, std::string& passwordOut)
{
    if (!userName)
        userName = environment("TLSOCKS_USER");
    if (!userName)
        refuse("no user name: use --user NAME or set TLSOCKS_USER");
    checkCredential(*userName, "the user name", "--user NAME or TLSOCKS_USER");
    userNameOut = std::move(*userName);

    std::optional<std::string> password =
        passwordFile ? readPasswordFile(*passwordFile) : environment("TLSOCKS_PASSWORD");
    if (!password)
        refuse("no password: use --password-file FILE or set TLSOCKS_PASSWORD");
    checkCredential(*password, "the password", "--password-file FILE or TLSOCKS_PASSWORD");
    passwordOut = std::move(*password);
}

std::optional<std::string> processEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

const char* onOrOff(bool value)
{
    return value ? "on" : "off";
}

std::string endpointText(const tcp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

std::string readPasswordNoEcho(std::istream& in, int fd)
{
    if (::isatty(fd) == 0)
        return readLine(in);
    EchoOff echoOff(fd);
    return readLine(in);
}
