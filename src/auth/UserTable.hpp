#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

/// The users allowed to log in, each with the crypt(3) hash of its password,
/// as read from a users file.
///
/// The file holds one "name:hash" line per user; a line starting with '#' is
/// a comment, and empty lines (or lines of blanks) are skipped. A name is 1 to
/// 255 bytes without ':'; each name appears once. Hashes are yescrypt ($y$),
/// SHA-512-crypt ($6$), bcrypt ($2b$, $2y$, $2a$) or SHA-256-crypt ($5$);
/// weaker or disabled entries (DES, MD5, "!", "*") are refused rather than
/// silently never matching. The file must be a regular file that neither the
/// group nor others may read or write.
class UserTable
{
public:
    /// Reads and checks the users file. Throws StartupError with one line that
    /// names the file (and the line, for a bad entry) and what is wrong; the
    /// text never holds a hash.
    static UserTable load(const std::string& path);

    /// The stored hash of a user, or null for a name not in the table.
    const std::string* hashFor(std::string_view name) const;

    /// Number of users (never 0 in a loaded table).
    std::size_t size() const { return hashes.size(); }

    /// A hash of a random password, of the format (and cost) that most users
    /// of the file have: checking a login of an unknown user against it costs
    /// the same work as checking a known user's, and it never matches.
    const std::string& decoyHash() const { return decoy; }

    /// How long the dearest hash of the file took to check when it was
    /// loaded: one check per distinct format and cost, timed. A refused
    /// login is answered no sooner than this after its check began, so the
    /// time of a refusal tells nothing about which names exist.
    std::chrono::nanoseconds slowestCheck() const { return slowest; }

    /// Empty when every hash has the same format and cost; otherwise one
    /// line that says which mix the file holds, for the operator.
    const std::string& mixedCostWarning() const { return mixWarning; }

private:
    /// Heterogeneous lookups: a string_view finds a std::string key.
    struct NameHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const
        {
            return std::hash<std::string_view>{}(name);
        }
    };

    UserTable() = default;

    std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> hashes;
    std::string decoy;
    std::chrono::nanoseconds slowest{0};
    std::string mixWarning;
};
