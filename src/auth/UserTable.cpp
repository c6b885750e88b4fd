#include "auth/UserTable.hpp"

#include "common/OwnerOnlyFile.hpp"
#include "common/StartupError.hpp"
#include "socks5/Socks5.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace
{
constexpr const char* unsupported = "unsupported hash format (use yescrypt, SHA-512-crypt or bcrypt)";

/// A hash format taken in the users file: its prefix and the length of its
/// last '$'-separated field (the checksum; for bcrypt, salt and checksum).
struct HashFormat
{
    std::string_view prefix;
    std::size_t lastFieldSize;
};

constexpr std::array<HashFormat, 6> formats{{
    {"$y$", 43},
    {"$6$", 86},
    {"$5$", 43},
    {"$2b$", 53},
    {"$2y$", 53},
    {"$2a$", 53},
}};

const HashFormat* formatOf(std::string_view hash)
{
    for (const HashFormat& format : formats)
        if (hash.starts_with(format.prefix))
            return &format;
    return nullptr;
}

/// The characters of crypt(3)'s base-64 alphabet.
bool isHashChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

/// Why a hash of a supported format is malformed, or null when it looks
/// right. libcrypt's crypt_checksalt looks only at the setting (what comes
/// before the checksum), so a truncated or mangled checksum, which would
/// make every login of that user fail, is caught here.
const char* malformation(std::string_view hash, const HashFormat& format)
{
    const std::size_t lastDollar = hash.rfind('$');
    const std::string_view last = hash.substr(lastDollar + 1);
    if (last.size() != format.lastFieldSize || !std::all_of(last.begin(), last.end(), isHashChar))
        return "malformed hash (wrong checksum length or characters)";
    const std::string_view middle = hash.substr(format.prefix.size(), lastDollar - format.prefix.size());
    if (format.prefix.starts_with("$2"))
    {
        // bcrypt: "$2b$" two decimal digits of cost, 4 to 31.
        const bool digits = std::all_of(middle.begin(), middle.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        if (middle.size() != 2 || !digits || middle < "04" || middle > "31")
            return "malformed hash (bcrypt cost must be 04 to 31)";
        return nullptr;
    }
    // yescrypt: parameters and salt; SHA-crypt: an optional "rounds=N" and the salt.
    if (middle.empty() || middle.find("$$") != std::string_view::npos || middle.back() == '$' ||
        !std::all_of(middle.begin(), middle.end(),
                     [](char c) { return isHashChar(c) || c == '$' || c == '='; }))
        return "malformed hash (bad salt field)";
    return nullptr;
}

/// Why an entry's hash is refused, or null when it is taken.
const char* hashProblem(const std::string& hash)
{
    if (hash.empty())
        return "no password hash after the ':'";
    const HashFormat* format = formatOf(hash);
    if (format == nullptr)
        return unsupported;
    if (const char* problem = malformation(hash, *format))
        return problem;
    switch (crypt_checksalt(hash.c_str()))
    {
    case CRYPT_SALT_OK:
        return nullptr;
    case CRYPT_SALT_METHOD_LEGACY:
        // Debian's libcrypt rates SHA-256-crypt as legacy; it is still sound.
        return format->prefix == "$5$" ? nullptr : unsupported;
    case CRYPT_SALT_METHOD_DISABLED:
        return unsupported;
    default:
        return "malformed hash";
    }
}

/// Entries that share one format and cost.
struct CostGroup
{
    std::string cost;
    std::size_t count = 0;
    const std::string* first = nullptr;
};

/// A hash's format and cost, which decide how long checking it takes:
/// "yescrypt j9T", "SHA-512-crypt rounds=5000", "bcrypt cost 12". The salt
/// and checksum are left out.
std::string costOf(std::string_view hash)
{
    const HashFormat& format = *formatOf(hash);
    const std::string_view rest = hash.substr(format.prefix.size());
    const std::string_view first = rest.substr(0, rest.find('$'));
    if (format.prefix == "$y$")
        return "yescrypt " + std::string(first);
    if (format.prefix.starts_with("$2"))
        return "bcrypt cost " + std::string(first);
    const std::string name = format.prefix == "$6$" ? "SHA-512-crypt" : "SHA-256-crypt";
    return name + " " + (first.starts_with("rounds=") ? std::string(first) : std::string("rounds=5000"));
}

bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

/// A hash of a random password made with the setting (prefix, cost and salt)
/// of a real entry: crypt takes a whole hash as the setting. The salt is that
/// user's; since the password is random and the result is never shown, that
/// gives nothing away.
std::optional<std::string> decoyFor(const std::string& realHash)
{
    std::array<unsigned char, 24> random;
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return std::nullopt;
    // Printable bytes: crypt stops at a NUL.
    std::string password(random.size(), 'x');
    for (std::size_t i = 0; i < random.size(); ++i)
        password[i] = static_cast<char>('!' + random[i] % 94);
    OPENSSL_cleanse(random.data(), random.size());

    auto state = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), realHash.c_str(), state.get(), sizeof *state);
    std::optional<std::string> decoy;
    if (hash != nullptr)
        decoy = hash;
    OPENSSL_cleanse(state.get(), sizeof *state);
    OPENSSL_cleanse(password.data(), password.size());
    return decoy;
}
} // namespace

UserTable UserTable::load(const std::string& path)
{
    const std::string where = "users file '" + path + "'";
    const std::string content = readOwnerOnlyFile(path, where);

    UserTable table;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> lineOf;
    // Entries per format and cost, in the order first seen, and the first
    // hash of each: the decoy is made with the most common, and each is
    // timed once.
    std::vector<CostGroup> groups;

    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < content.size();)
    {
        ++lineNumber;
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with('#') || isBlank(line))
            continue;

        const std::string at = where + " line " + std::to_string(lineNumber) + ": ";
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            throw StartupError(at + "missing ':' between user name and hash");
        const std::string_view name = line.substr(0, colon);
        if (name.empty())
            throw StartupError(at + "empty user name");
        if (name.size() > socks5::maxCredentialSize)
            throw StartupError(at + "user name longer than " +
                               std::to_string(socks5::maxCredentialSize) + " bytes");
        if (const auto first = lineOf.find(name); first != lineOf.end())
            throw StartupError(at + "user name listed before, on line " + std::to_string(first->second));
        std::string hash(line.substr(colon + 1));
        if (const char* problem = hashProblem(hash))
            throw StartupError(at + problem);

        lineOf.emplace(std::string(name), lineNumber);
        const auto entry = table.hashes.emplace(std::string(name), std::move(hash)).first;
        const std::string cost = costOf(entry->second);
        const auto group = std::find_if(groups.begin(), groups.end(),
                                        [&](const CostGroup& g) { return g.cost == cost; });
        if (group == groups.end())
            groups.push_back({cost, 1, &entry->second});
        else
            ++group->count;
    }

    if (table.hashes.empty())
        throw StartupError(where + ": no users in it");

    // The most common format and cost; a tie goes to the one seen first.
    const auto common = std::max_element(groups.begin(), groups.end(),
                                         [](const auto& a, const auto& b) { return a.count < b.count; });
    for (auto group = groups.begin(); group != groups.end(); ++group)
    {
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> decoy = decoyFor(*group->first);
        const auto took = std::chrono::steady_clock::now() - started;
        if (!decoy)
            throw StartupError(where + ": cannot make the hash checked for unknown users");
        table.slowest = std::max(table.slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
        if (group == common)
            table.decoy = std::move(*decoy);
    }
    if (groups.size() > 1)
    {
        std::string mix;
        for (const CostGroup& group : groups)
            mix += (mix.empty() ? "" : ", ") + std::to_string(group.count) + " " + group.cost;
        table.mixWarning = where + ": hashes of different formats or costs (" + mix +
                           "); every refused login now waits as long as the slowest takes: "
                           "hash every password alike (tlsocks --hash-password)";
    }
    return table;
}
const std::string* UserTable::hashFor(std::string_view name) const
{
    const auto found = hashes.find(name);
    return found == hashes.end() ? nullptr : &found->second;
}
