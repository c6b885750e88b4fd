// The users file, password hashes and the login verifier: which files and
// entries are taken, which logins succeed, what is remembered, and how the
// verifier behaves when busy or destroyed with work pending.
#include "auth/LoginVerifier.hpp"
#include "auth/PasswordHash.hpp"
#include "auth/UserTable.hpp"
#include "common/Options.hpp"
#include "common/StartupError.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
/// A hash of the password in the format of the prefix, with libcrypt's cost
/// parameter `cost` (0: its default).
std::string makeHash(const std::string& password, const char* prefix, unsigned long cost)
{
    // CRYPT_GENSALT_OUTPUT_SIZE is libcrypt's own bound for a setting string, so the buffer holds
    // the setting of each prefix used here.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libcrypt draws the salt itself, so two calls with the same
    // password give different hashes. Tests that need the same hash twice must call this once and
    // keep the result. An empty prefix selects traditional DES.
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr)
        throw std::runtime_error(std::string("crypt_gensalt failed for ") + prefix);
    // crypt_data is tens of kilobytes, hence the heap. make_unique zeroes it, which is the state
    // libcrypt expects before first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    // crypt_rn returns null on failure, where crypt() may hand back a failure text such as "*0";
    // that is why this one check is enough.
    if (hash == nullptr)
        throw std::runtime_error(std::string("crypt failed for ") + prefix);
    // The hash lies inside `data`, so it is copied into the returned string before `data` is
    // freed.
    return hash;
}

// What `cost` means depends on the prefix: for the bcrypt ones it is a power of two (4 is 16
// rounds), for $5$ and $6$ the number of rounds itself, for $y$ a step on libcrypt's own scale.
struct Format
{
    const char* prefix;
    /// A cheap cost, so the tests stay quick.
    unsigned long cost;
};

/// Every format the users file takes.
const Format acceptedFormats[] = {
    {"$y$", 1}, {"$6$", 1000}, {"$5$", 1000}, {"$2b$", 4}, {"$2y$", 4}, {"$2a$", 4},
};

/// A users file with the given content and mode in a fresh directory.
class UsersFile
{
public:
    explicit UsersFile(const std::string& content, mode_t mode = 0600)
        : filePath(dir.write("users", content))
    {
        // The mode is set after the content is written, so a mode without owner write or read
        // (0400, 0200) still gets its content. chmod also ignores the umask, which could otherwise
        // take away the very bits a test wants to see refused.
        if (::chmod(filePath.c_str(), mode) != 0)
            throw std::runtime_error("chmod failed");
    }

    const std::string& path() const { return filePath; }

private:
    // Must stay declared before filePath: members are initialised in this order, and filePath is
    // made by dir.write().
    TempDir dir;
    std::string filePath;
};

/// What load() throws for a file, or nullopt when it loads.
std::optional<std::string> loadError(const std::string& path)
{
    // Only StartupError becomes a result. Any other exception leaves this helper and fails the
    // test, so callers also check the type that load() throws.
    try
    {
        UserTable::load(path);
        return std::nullopt;
    }
    catch (const StartupError& e)
    {
        return std::string(e.what());
    }
}

// For tests in which all logins should count as one client's.
const asio::ip::address localClient = asio::ip::make_address("127.0.0.1");

/// A client address of its own for every call: logins of tests that are not
/// about clients never share a client's budget of failures.
asio::ip::address freshClient()
{
    // A plain counter without a lock: call this from the test's own thread only.
    static unsigned next = 0;
    return asio::ip::address_v4(0x0A000000u + ++next);
}

/// Runs one verification to its answer on an event loop of its own.
bool login(LoginVerifier& verifier, const std::string& name, const std::string& password,
           const asio::ip::address& client = freshClient())
{
    asio::io_context io;
    // While a hash is being computed elsewhere the io_context may have nothing queued, and run()
    // would return before the answer. The guard holds it until the callback lets go.
    auto guard = asio::make_work_guard(io);
    int calls = 0;
    bool accepted = false;
    // The callback captures locals by reference. That works because run() below does not return
    // before the callback has released the guard; an answer that never came would leave run()
    // waiting.
    verifier.verify(name, password, client, io.get_executor(), [&](bool ok) {
        ++calls;
        accepted = ok;
        guard.reset();
    });
    // io has not run yet, so a callback counted here can only have been called from inside
    // verify().
    EXPECT_EQ(calls, 0) << "answered inline";
    io.run();
    // Exactly one answer is due; a second one already queued behind the first would make this 2.
    EXPECT_EQ(calls, 1);
    return accepted;
}

/// Users of every accepted format; user i's password is "password-i".
struct Population
{
    // The prefix serves as part of the name: for "$y$" the user is "user$y$" with the password
    // "password-user$y$". This works because no prefix holds a ':', which ends the name in the
    // file.
    Population()
    {
        std::string content = "# one user per format\n";
        for (const Format& format : acceptedFormats)
        {
            const std::string name = std::string("user") + format.prefix;
            const std::string password = "password-" + name;
            content += name + ":" + makeHash(password, format.prefix, format.cost) + "\n";
            users.push_back({name, password});
        }
        // The content is known only after the loop, so the file is an optional filled here;
        // UsersFile has no default constructor.
        file.emplace(content);
    }

    std::vector<std::pair<std::string, std::string>> users;
    std::optional<UsersFile> file;
};
} // namespace

TEST(PasswordHash, MakesSaltedYescryptHashesThatVerify)
{
    // The same password is hashed twice on purpose: the texts must differ by their salt, and yet
    // both must verify.
    const std::string first = hashPassword("correct horse");
    const std::string second = hashPassword("correct horse");
    EXPECT_TRUE(first.starts_with("$y$"));
    EXPECT_NE(first, second) << "same salt twice";
    EXPECT_TRUE(verifyPassword("correct horse", first));
    EXPECT_TRUE(verifyPassword("correct horse", second));
    // Near misses: one letter's case, one character short, and nothing at all.
    EXPECT_FALSE(verifyPassword("correct horsE", first));
    EXPECT_FALSE(verifyPassword("correct hors", first));
    EXPECT_FALSE(verifyPassword("", first));
}

TEST(PasswordHash, VerifiesEveryAcceptedFormat)
{
    for (const Format& format : acceptedFormats)
    {
        SCOPED_TRACE(format.prefix);
        const std::string hash = makeHash("s3cret", format.prefix, format.cost);
        // Makes sure libcrypt really produced the format asked for; otherwise the checks below
        // would pass for another one.
        ASSERT_TRUE(hash.starts_with(format.prefix));
        EXPECT_TRUE(verifyPassword("s3cret", hash));
        EXPECT_FALSE(verifyPassword("s3creT", hash));
        // A trailing blank belongs to the password and is not trimmed.
        EXPECT_FALSE(verifyPassword("s3cret ", hash));
    }
}

TEST(PasswordHash, FailsOnBrokenHashesAndPasswordsWithNul)
{
    const std::string hash = makeHash("s3cret", "$6$", 1000);
    // The hash cut short by one character and the one with an "x" added still carry an intact
    // setting and salt, so hashing "s3cret" with them can succeed. They are refused only if the
    // whole text is compared, length included.
    const std::string cases[] = {
        "", "*", "*0", "!", hash.substr(0, hash.size() - 1), hash + "x", "$6$", "$9$abc$def",
    };
    for (const std::string& broken : cases)
        EXPECT_FALSE(verifyPassword("s3cret", broken)) << "case of length " << broken.size();
    // crypt(3) would stop at the NUL and check "s3cret" alone.
    EXPECT_FALSE(verifyPassword(std::string("s3cret\0tail", 11), hash));
    // The length is given because a literal alone would end at the NUL and test just "a".
    // Verifying such a password merely fails, but making a hash of one throws, since that hash
    // could stand only for the part before the NUL.
    EXPECT_THROW(hashPassword(std::string("a\0b", 3)), StartupError);
}

TEST(UserTable, LoadsEntriesAndSkipsCommentsBlankLinesAndLineEnds)
{
    const std::string hashA = makeHash("a", "$6$", 1000);
    const std::string hashB = makeHash("b", "$2b$", 4);
    const std::string hashC = makeHash("c", "$y$", 1);
    const std::string hashD = makeHash("d", "$5$", 1000);
    const std::string longName(255, 'n');
    // Mixes line ends within one file: CRLF, LF and none at the end. A '#' makes a comment only as
    // the first character of a line, so "#bob" is skipped while "d#1" is a user.
    UsersFile file("# users\r\n"
                   "\n"
                   "alice:" + hashA + "\r\n"
                   "   \t\n"
                   "#bob:" + hashC + "\n"
                   "bob smith:" + hashB + "\n"
                   + longName + ":" + hashC + "\n"
                   "d#1:" + hashD); // no line end at the end

    const UserTable table = UserTable::load(file.path());
    // The four are alice, bob smith, the name of 255 bytes and d#1.
    EXPECT_EQ(table.size(), 4u);
    ASSERT_NE(table.hashFor("alice"), nullptr);
    // Equal to the hash without the '\r' that follows it in the file, so the carriage return was
    // taken off.
    EXPECT_EQ(*table.hashFor("alice"), hashA);
    ASSERT_NE(table.hashFor("bob smith"), nullptr);
    EXPECT_EQ(*table.hashFor("bob smith"), hashB);
    ASSERT_NE(table.hashFor(longName), nullptr);
    EXPECT_EQ(*table.hashFor(longName), hashC);
    ASSERT_NE(table.hashFor("d#1"), nullptr);
    EXPECT_EQ(*table.hashFor("d#1"), hashD);
    // Names match exactly: no change of case, no trimming and no match on a part. "bob" is absent
    // although "#bob" and "bob smith" stand in the file.
    for (const char* absent : {"", "bob", "#bob", "Alice", "alice ", "alic"})
        EXPECT_EQ(table.hashFor(absent), nullptr) << absent;
}

TEST(UserTable, DecoyHasTheFormatAndCostMostUsersHave)
{
    // All the hashes are of the one password "p", which lets the end of the loop show that even a
    // real user's password does not fit the decoy.
    const std::string y1 = makeHash("p", "$y$", 1);
    const std::string y3 = makeHash("p", "$y$", 3);
    const std::string sha = makeHash("p", "$6$", 2000);
    const std::string bcrypt5 = makeHash("p", "$2b$", 5);
    struct Case
    {
        std::vector<std::string> hashes;
        /// How the decoy starts: format and cost.
        std::string expectedStart;
    };
    // Format and cost count together. In the second case two of the three hashes are $6$ with 2000
    // rounds, so the decoy starts with "$6$rounds=2000$". In the third, two yescrypt hashes of
    // cost 3, written "j7T", outnumber one bcrypt.
    const Case cases[] = {
        {{y1}, "$y$j75$"},
        {{sha, y3, sha}, "$6$rounds=2000$"},
        {{y3, bcrypt5, y3}, "$y$j7T$"},
        {{bcrypt5}, "$2b$05$"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expectedStart);
        std::string content;
        for (std::size_t i = 0; i < c.hashes.size(); ++i)
            content += "user" + std::to_string(i) + ":" + c.hashes[i] + "\n";
        UsersFile file(content);
        const UserTable table = UserTable::load(file.path());
        const std::string& decoy = table.decoyHash();
        EXPECT_TRUE(decoy.starts_with(c.expectedStart));
        // The decoy must be nobody's hash: a login under an unknown name is checked against it and
        // would otherwise succeed with that user's password.
        for (const std::string& hash : c.hashes)
            EXPECT_NE(decoy, hash);
        EXPECT_FALSE(verifyPassword("p", decoy));
        EXPECT_FALSE(verifyPassword("", decoy));
    }
}

TEST(UserTable, RefusesBadEntriesNamingTheLineAndNotTheHash)
{
    const std::string good = makeHash("good", "$6$", 1000);
    const std::string bcrypt = makeHash("good", "$2b$", 4);
    const std::string yescrypt = makeHash("good", "$y$", 1);
    const std::string md5 = makeHash("good", "$1$", 0);
    // The empty prefix gives a traditional DES hash, which has no '$' and so no prefix to know it
    // by.
    const std::string des = makeHash("good", "", 0);
    std::string bcryptCost3 = bcrypt;
    // The first seven characters, "$2b$04$", are replaced by hand because bcrypt's lowest cost is
    // 4 and libcrypt would not make such a hash.
    bcryptCost3.replace(0, 7, "$2b$03$");
    struct Case
    {
        const char* what;
        std::string content;
        int line;
        const char* reason;
    };
    // Most of these differ from a loadable file in one respect, so the reason found is the one
    // meant. The entry without a colon holds a whole hash: an error that quoted the line would
    // show it and fail the check for '$' below.
    const Case cases[] = {
        {"MD5", "alice:" + good + "\nbob:" + md5 + "\n", 2, "unsupported hash format"},
        {"DES", "bob:" + des + "\n", 1, "unsupported hash format"},
        {"locked", "#\nbob:!" + good + "\n", 2, "unsupported hash format"},
        {"disabled", "bob:*\n", 1, "unsupported hash format"},
        {"no hash", "bob:\n", 1, "no password hash"},
        {"no colon", "alice:" + good + "\n\nbob " + good + "\n", 3, "missing ':'"},
        {"empty name", ":" + good + "\n", 1, "empty user name"},
        {"duplicate", "alice:" + good + "\n# again\nalice:" + yescrypt + "\n", 3,
         "listed before, on line 1"},
        {"long name", std::string(256, 'n') + ":" + good + "\n", 1, "longer than 255 bytes"},
        {"truncated", "bob:" + yescrypt.substr(0, yescrypt.size() - 1) + "\n", 1, "malformed hash"},
        {"trailing blank", "bob:" + good + " \n", 1, "malformed hash"},
        {"passwd fields", "bob:" + good + ":1000:1000\n", 1, "malformed hash"},
        {"bcrypt cost 3", "bob:" + bcryptCost3 + "\n", 1, "malformed hash"},
        {"CRLF lines", "# x\r\nalice:" + good + "\r\nbob:" + md5 + "\r\n", 3, "unsupported hash format"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        UsersFile file(c.content);
        const std::optional<std::string> error = loadError(file.path());
        ASSERT_TRUE(error.has_value());
        const std::string where = "users file '" + file.path() + "' line " + std::to_string(c.line);
        // The text starts with the file and the line, which is what an operator needs to find the
        // entry without being shown it.
        EXPECT_TRUE(error->starts_with(where + ": "))
            << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
        // No hash, whole or cut, in the text: it holds no '$' at all.
        EXPECT_EQ(error->find('$'), std::string::npos) << "the error text holds a '$'";
        // The reason must fit on one line, also when the entry ended in CRLF.
        EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
    }
}

TEST(UserTable, RefusesFilesWithoutUsers)
{
    // Empty, blank lines only, comments only, and blanks with a CRLF. A file with no entry is
    // refused as a whole, so this error names no line.
    for (const char* content : {"", "\n\n", "# nobody yet\n#\n", "  \r\n"})
    {
        UsersFile file(content);
        EXPECT_EQ(loadError(file.path()), "users file '" + file.path() + "': no users in it");
    }
}

TEST(UserTable, RefusesFilesOthersMayReadOrWriteAndWhatIsNoFile)
{
    const std::string entry = "alice:" + makeHash("a", "$2b$", 4) + "\n";
    struct Case
    {
        mode_t mode;
        /// Empty: the file loads.
        std::string reason;
    };
    // Only the bits of group and others decide: 0700 loads, its execute bit notwithstanding, while
    // a single read or write bit for group (0640, 0620) or others (0604, 0602) refuses the file.
    const Case cases[] = {
        {0600, ""},
        {0400, ""},
        {0700, ""},
        {0644, "readable by others than its owner (chmod 600)"},
        {0640, "readable by others than its owner (chmod 600)"},
        {0604, "readable by others than its owner (chmod 600)"},
        {0620, "writable by others than its owner (chmod 600)"},
        {0602, "writable by others than its owner (chmod 600)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        UsersFile file(entry, c.mode);
        const std::optional<std::string> error = loadError(file.path());
        if (c.reason.empty())
            EXPECT_EQ(error, std::nullopt);
        else
            EXPECT_EQ(error, "users file '" + file.path() + "': " + c.reason);
    }

    TempDir dir;
    // The system's own error text is passed on here, without the advice on chmod.
    EXPECT_EQ(loadError(dir.path() + "/missing"),
              "users file '" + dir.path() + "/missing': No such file or directory");
    EXPECT_EQ(loadError(dir.path()), "users file '" + dir.path() + "': not a regular file");
    // A FIFO is refused, not waited on.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO to read blocks until a writer comes, and none does here, so a plain open
    // would hang the test instead of failing it.
    EXPECT_EQ(loadError(fifo), "users file '" + fifo + "': not a regular file");
}

TEST(UserTable, RefusesAFileItCannotRead)
{
    // Root passes over the mode bits, so the open would succeed and the expected error never come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    // Mode 0200 gives group and others nothing, so it is the open that fails and not the rule
    // about other readers.
    UsersFile file("alice:" + makeHash("a", "$2b$", 4) + "\n", 0200);
    EXPECT_EQ(loadError(file.path()), "users file '" + file.path() + "': Permission denied");
}

TEST(LoginVerifier, AcceptsRightPasswordsOfEveryFormatAndRefusesWrongOnes)
{
    Population population;
    LoginVerifier verifier(UserTable::load(population.file->path()));
    for (const auto& [name, password] : population.users)
    {
        SCOPED_TRACE(name);
        // Three wrong logins for each user come before the right one. login() gives each a client
        // address of its own, so these failures never add up against one budget.
        EXPECT_FALSE(login(verifier, name, password + "x"));
        EXPECT_FALSE(login(verifier, name, password.substr(0, password.size() - 1)));
        EXPECT_FALSE(login(verifier, name, ""));
        EXPECT_TRUE(login(verifier, name, password));
    }
    EXPECT_EQ(verifier.unknownUsers(), 0u);
    // Zero because each right password is sent just once: a hit needs an earlier success to be
    // remembered.
    EXPECT_EQ(verifier.rememberedHits(), 0u);
    EXPECT_EQ(verifier.refusedBusy(), 0u);
}

TEST(LoginVerifier, ChecksUnknownUsersAgainstTheDecoyAndRefusesThem)
{
    Population population;
    // These are references into population.users, so population has to outlive them.
    const auto& [knownName, knownPassword] = population.users.front();
    LoginVerifier verifier(UserTable::load(population.file->path()));
    // Apart from "nobody", the empty name and the long one, these are near misses of a real name:
    // for "user$y$" they are "user$y$ " and "ser$y$". All are tried with that user's right
    // password, so only the name can be the reason for the refusal.
    const std::string unknown[] = {"nobody", "", knownName + " ", knownName.substr(1),
                                   std::string(255, 'u')};
    std::uint64_t count = 0;
    for (const std::string& name : unknown)
    {
        EXPECT_FALSE(login(verifier, name, knownPassword));
        // Each unknown name counts once, the empty one too.
        EXPECT_EQ(verifier.unknownUsers(), ++count);
    }
    EXPECT_TRUE(login(verifier, knownName, knownPassword));
    // A known user's login leaves the counter alone.
    EXPECT_EQ(verifier.unknownUsers(), count);
}

TEST(LoginVerifier, RemembersSuccessesAndNothingElse)
{
    const std::string alice = "alice";
    const std::string bob = "bob";
    UsersFile file(alice + ":" + makeHash("open sesame", "$y$", 1) + "\n" + bob + ":" +
                   makeHash("bob's", "$2b$", 4) + "\n");
    LoginVerifier verifier(UserTable::load(file.path()));
    struct Step
    {
        std::string name;
        std::string password;
        bool accepted;
        // The total of hits after this step, not the hits of this step alone.
        std::uint64_t remembered;
    };
    // The steps share one verifier and build on each other, so their order matters. Alice's first
    // right login is hashed and leaves the count at 0; the same login again is answered from
    // memory and makes it 1. Bob trying alice's password is refused and adds nothing, which shows
    // that what is remembered belongs to a name and password together.
    const Step steps[] = {
        {alice, "wrong", false, 0},
        {alice, "wrong", false, 0}, // a failure is not remembered
        {alice, "open sesame", true, 0},
        {alice, "open sesame", true, 1},
        {alice, "wrong", false, 1},
        {alice, "open sesame!", false, 1},
        {alice, "open sesame", true, 2}, // the failures left the success alone
        {bob, "open sesame", false, 2},  // remembered per user
        {bob, "bob's", true, 2},
        {bob, "bob's", true, 3},
        {alice, "open sesame", true, 4},
    };
    int index = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(index++);
        EXPECT_EQ(login(verifier, step.name, step.password), step.accepted);
        EXPECT_EQ(verifier.rememberedHits(), step.remembered);
    }
}

TEST(LoginVerifier, PostsEveryAnswerInsteadOfCallingBackInline)
{
    UsersFile file("alice:" + makeHash("pw", "$2b$", 4) + "\n");
    LoginVerifier remembering(UserTable::load(file.path()));
    // Puts the login into memory, so that the call below takes the path without a hash.
    ASSERT_TRUE(login(remembering, "alice", "pw"));
    // With no room at all, every login not remembered is refused at once.
    LoginVerifier full(UserTable::load(file.path()), 1, 0);

    // No work guard here: run() below returns as soon as io has no work left, so both answers must
    // already be posted, or counted as its work, by then.
    asio::io_context io;
    std::vector<int> answers;
    remembering.verify("alice", "pw", localClient, io.get_executor(),
                       [&](bool ok) { answers.push_back(ok ? 1 : 0); });
    // Other numbers than the callback above, so the list tells who answered as well as what: 1 is
    // an acceptance by the first verifier, 10 a refusal by the second.
    full.verify("alice", "pw", localClient, io.get_executor(), [&](bool ok) { answers.push_back(ok ? 11 : 10); });
    // Neither call needs a hash, so these are the two paths on which the answer is known at once
    // and an inline callback would be easiest to make.
    EXPECT_TRUE(answers.empty());
    io.run();
    EXPECT_EQ(answers, (std::vector<int>{1, 10}));
    EXPECT_EQ(remembering.rememberedHits(), 1u);
    EXPECT_EQ(full.refusedBusy(), 1u);
}

TEST(LoginVerifier, RefusesLoginsBeyondTheLimitAndAnswersEachOnce)
{
    // A hash of some milliseconds keeps the single slot taken while the rest arrive.
    UsersFile file("alice:" + makeHash("pw", "$y$", 3) + "\n");
    LoginVerifier verifier(UserTable::load(file.path()), 1, 1);

    constexpr int logins = 8;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    // Counted per login, so that an answer given twice cannot make up for one that is missing. The
    // callbacks run inside io's run calls on this thread, so plain variables do.
    std::vector<int> calls(logins, 0);
    std::vector<bool> results(logins, false);
    int answered = 0;
    for (int i = 0; i < logins; ++i)
        verifier.verify("alice", "pw", localClient, io.get_executor(), [&, i](bool ok) {
            ++calls[i];
            results[i] = ok;
            if (++answered == logins)
                guard.reset();
        });
    // Bounded wait so that a lost answer fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running one handler at a time, for at most 100 ms, brings control back here to look at the
    // deadline.
    while (answered < logins && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    // The last answer released the guard, which lets io stop. restart() makes it usable again and
    // poll() runs whatever is still queued, so that a second answer to some login would show in
    // `calls`.
    io.restart();
    io.poll();

    for (int i = 0; i < logins; ++i)
        EXPECT_EQ(calls[i], 1) << "login " << i;
    EXPECT_TRUE(results[0]) << "the first login found the queue empty";
    // Each login has the right password, so a false here can only mean that there was no room.
    // Hence it must equal the verifier's own count.
    const auto refused = static_cast<std::uint64_t>(std::count(results.begin(), results.end(), false));
    EXPECT_EQ(verifier.refusedBusy(), refused);
    // How many get in depends on timing, so only the lower bound is fixed: at least one of the
    // eight finds no room.
    EXPECT_GE(refused, 1u);
    // Everything answered, the slot is free again: a wrong password (never
    // answered from memory) is hashed, not refused.
    EXPECT_FALSE(login(verifier, "alice", "wrong"));
    EXPECT_EQ(verifier.refusedBusy(), refused);
}

TEST(LoginVerifier, DestroyedWithWorkPendingCallsNoneBack)
{
    UsersFile file("alice:" + makeHash("pw", "$y$", 3) + "\n");
    // Declared outside the block so that it outlives the verifier, which posts its answers to it.
    asio::io_context io;
    // Shared and captured by value: callbacks may still lie in io after the block, and each keeps
    // the counter alive by itself.
    auto calls = std::make_shared<int>(0);
    {
        LoginVerifier verifier(UserTable::load(file.path()), 2, 8);
        // A first success, without which the next login would be hashed and not answered from
        // memory.
        ASSERT_TRUE(login(verifier, "alice", "pw"));
        // Answered from memory: posted at once, before the end.
        verifier.verify("alice", "pw", localClient, io.get_executor(), [calls](bool) { ++*calls; });
        // Hashed, waiting, or refused for want of room.
        for (int i = 0; i < 16; ++i)
            verifier.verify("alice", "wrong", localClient, io.get_executor(), [calls](bool) { ++*calls; });
        verifier.verify("nobody", "pw", localClient, io.get_executor(), [calls](bool) { ++*calls; });
        // Shows that the answer from memory was really given before the end; otherwise the last
        // check would say nothing about that path.
        EXPECT_EQ(verifier.rememberedHits(), 1u);
    }
    // What was answered before the end is posted but dropped.
    io.run();
    EXPECT_EQ(*calls, 0);
}

/// Answers of logins submitted together, in the order they come back.
class AnswerLog
{
public:
    // The guard is built from io, so io must stay declared above it.
    AnswerLog() : guard(asio::make_work_guard(io)) {}

    /// A callback that records `label` and the answer.
    std::function<void(bool)> expect(std::string label)
    {
        // Each call raises the number of answers waited for. Ask for all callbacks before running
        // io: once the known ones are in, the guard is released and io may stop.
        ++expected;
        // The callback keeps a pointer to this log, so the log has to stay where it is until the
        // answers are in.
        return [this, label = std::move(label)](bool ok) {
            order.push_back(label);
            results[label] = ok;
            if (order.size() == expected)
                guard.reset();
        };
    }

    /// Runs until every answer came, within a bound so that a lost one
    /// fails the test instead of hanging it.
    bool waitForAll(std::chrono::seconds bound = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (order.size() < expected && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(100));
        // False when the bound ran out first; the log then holds just the answers that came.
        return order.size() == expected;
    }

    std::size_t positionOf(const std::string& label) const
    {
        // For a label that never came this is order.size(), a position behind all the others, so a
        // "less than" check does not mistake it for an early answer.
        return static_cast<std::size_t>(std::find(order.begin(), order.end(), label) - order.begin());
    }

    asio::io_context io;
    std::vector<std::string> order;
    // Reading a label that never came through operator[] gives false, the same as a refusal; check
    // waitForAll() first.
    std::map<std::string, bool> results;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::size_t expected = 0;
};

TEST(LoginVerifier, AFloodFromOneClientWaitsBehindItselfNotBeforeOthers)
{
    // One thread and a hash of some milliseconds: the flood's logins are
    // all waiting when the others arrive.
    UsersFile file("alice:" + makeHash("pw", "$y$", 3) + "\n" + "bob:" + makeHash("bob's", "$y$", 3) + "\n");
    LoginVerifier::Limits limits;
    limits.threads = 1;
    limits.failureBurst = 1000; // the flood's budget lasts: this is about turns
    // This constructor takes a shared table and a Limits, where the simpler tests hand over a
    // table by value.
    LoginVerifier verifier(std::make_shared<const UserTable>(UserTable::load(file.path())), limits);
    AnswerLog answers;
    const auto flooder = asio::ip::make_address("192.0.2.1");
    constexpr int flood = 30;
    for (int i = 0; i < flood; ++i)
        verifier.verify("alice", "wrong", flooder, answers.io.get_executor(),
                        answers.expect("flood " + std::to_string(i)));
    verifier.verify("bob", "bob's", asio::ip::make_address("198.51.100.7"), answers.io.get_executor(),
                    answers.expect("bob"));
    verifier.verify("alice", "pw", asio::ip::make_address("2001:db8::1"), answers.io.get_executor(),
                    answers.expect("alice"));
    ASSERT_TRUE(answers.waitForAll());
    EXPECT_TRUE(answers.results["bob"]);
    EXPECT_TRUE(answers.results["alice"]);
    // Served in turn, not behind the flood: first in first out would answer
    // them last. (In turn they come within the first few; the bound leaves
    // room for this thread being descheduled while it submits.)
    EXPECT_LT(answers.positionOf("bob"), flood / 2u);
    EXPECT_LT(answers.positionOf("alice"), flood / 2u + 1);
    // All 32 logins had room, so the order seen comes from taking turns and not from part of the
    // flood being turned away.
    EXPECT_EQ(verifier.refusedBusy(), 0u);
}

TEST(LoginVerifier, WhenEveryPlaceIsTakenANewClientTakesOneFromTheLongestQueue)
{
    // One thread, first taken by a dear hash: the places fill while it runs.
    UsersFile file("alice:" + makeHash("pw", "$y$", 3) + "\n" + "slow:" + makeHash("pw", "$2b$", 11) + "\n");
    LoginVerifier::Limits limits;
    limits.threads = 1;
    limits.maxQueued = 4;
    limits.failureBurst = 1000;
    LoginVerifier verifier(std::make_shared<const UserTable>(UserTable::load(file.path())), limits);
    AnswerLog answers;
    // bcrypt at cost 11 is 2048 rounds against the 16 of cost 4. It only has to last while the
    // nine calls below are submitted, which takes no hashing on this thread.
    verifier.verify("slow", "wrong", asio::ip::make_address("203.0.113.1"), answers.io.get_executor(),
                    answers.expect("slow"));
    const auto flooder = asio::ip::make_address("192.0.2.1");
    // The slow one running and four of these waiting, or it and three of
    // these waiting: either way every place is taken, the rest refused.
    for (int i = 0; i < 8; ++i)
        verifier.verify("alice", "wrong", flooder, answers.io.get_executor(),
                        answers.expect("flood " + std::to_string(i)));
    // Read before the newcomer arrives, so that the next check sees what the newcomer alone
    // changed. Eight logins came for at most four places, hence four or more refusals.
    const std::uint64_t refusedOfTheFlood = verifier.refusedBusy();
    EXPECT_GE(refusedOfTheFlood, 4u);
    verifier.verify("alice", "pw", asio::ip::make_address("198.51.100.7"), answers.io.get_executor(),
                    answers.expect("newcomer"));
    // The newcomer got a place: a flood login gave up its own.
    EXPECT_EQ(verifier.refusedBusy(), refusedOfTheFlood + 1);
    // Ten answers are awaited: the slow one, eight of the flood and the newcomer. The login that
    // was put out must therefore still get its answer.
    ASSERT_TRUE(answers.waitForAll());
    EXPECT_TRUE(answers.results["newcomer"]);
}

TEST(LoginVerifier, AClientThatSpentItsBudgetOfFailuresIsRefusedWithoutAHash)
{
    UsersFile file("alice:" + makeHash("pw", "$2b$", 4) + "\n");
    LoginVerifier::Limits limits;
    limits.failureBurst = 3;
    // One failure in 1000 seconds.
    limits.failuresPerSecond = 0.001; // nothing grows back during the test
    LoginVerifier verifier(std::make_shared<const UserTable>(UserTable::load(file.path())), limits);
    const auto attacker = asio::ip::make_address("2001:db8:1:2::10");
    // Another address of the same /64 is the same client.
    const auto sameClient = asio::ip::make_address("2001:db8:1:2:ffff::1");
    // Differs within the first 64 bits (1:3 against 1:2), so it counts as another client.
    const auto otherClient = asio::ip::make_address("2001:db8:1:3::10");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(login(verifier, "alice", "wrong", attacker));
    // The three failures were all checked by hash; the budget of 3 is spent only now.
    EXPECT_EQ(verifier.refusedBackOff(), 0u);
    // The password is right, which proves that it was not looked at: a spent budget refuses before
    // any hash.
    EXPECT_FALSE(login(verifier, "alice", "pw", sameClient)) << "budget spent: refused unchecked";
    EXPECT_FALSE(login(verifier, "alice", "wrong", attacker));
    // The two refusals just above, one from each address of the /64.
    EXPECT_EQ(verifier.refusedBackOff(), 2u);
    // Others keep their own budget; a success costs none and, remembered,
    // is answered even to the client whose budget is spent.
    EXPECT_TRUE(login(verifier, "alice", "pw", otherClient));
    EXPECT_TRUE(login(verifier, "alice", "pw", sameClient));
    EXPECT_EQ(verifier.rememberedHits(), 1u);
    EXPECT_EQ(verifier.refusedBackOff(), 2u);
}

TEST(LoginVerifier, TheBudgetGrowsBack)
{
    UsersFile file("alice:" + makeHash("pw", "$2b$", 4) + "\n");
    LoginVerifier::Limits limits;
    limits.failureBurst = 1;
    // One failure grows back in 50 ms, so the loop below, pausing 20 ms up to 50 times, waits
    // about twenty times as long as needed.
    limits.failuresPerSecond = 20;
    LoginVerifier verifier(std::make_shared<const UserTable>(UserTable::load(file.path())), limits);
    // Spends the whole budget of one. The address is fixed because the default of login() would
    // give the next try a full budget.
    EXPECT_FALSE(login(verifier, "alice", "wrong", localClient));
    bool backIn = false;
    // The right password is refused while the budget is empty and accepted once it has grown back;
    // the loop ends at the first success.
    for (int i = 0; i < 50 && !(backIn = login(verifier, "alice", "pw", localClient)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(backIn);
}

TEST(LoginVerifier, EveryRefusalTakesAsLongAsTheSlowestHashWhateverTheName)
{
    // A cheap and a dear format side by side: without the wait, a wrong
    // password of the cheap user, or of a name outside the file (checked
    // against the decoy, of the common format), would answer sooner.
    UsersFile file("cheap:" + makeHash("pw", "$y$", 1) + "\n" + "cheap2:" + makeHash("pw", "$y$", 1) + "\n" +
                   "dear:" + makeHash("pw", "$2b$", 10) + "\n");
    auto table = std::make_shared<const UserTable>(UserTable::load(file.path()));
    // Keeps the comparisons below meaningful: against a time near zero any answer would look slow
    // enough.
    ASSERT_GT(table->slowestCheck(), std::chrono::milliseconds(1));
    LoginVerifier verifier(table, LoginVerifier::Limits{});

    // Submits one login on an event loop of its own and returns the time until its answer came.
    auto timed = [&](const std::function<void(asio::io_context&, std::function<void(bool)>)>& submit) {
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        // Starts as true, so that an answer which never comes fails the check below after the 30
        // seconds.
        bool accepted = true;
        const auto started = std::chrono::steady_clock::now();
        // The comma keeps both in one statement: the answer is stored, then the guard is released
        // and run_for() can return early.
        submit(io, [&](bool ok) { accepted = ok, guard.reset(); });
        io.run_for(std::chrono::seconds(30));
        EXPECT_FALSE(accepted);
        return std::chrono::steady_clock::now() - started;
    };
    struct Case
    {
        const char* name;
        const char* password;
    };
    // A wrong password for the cheap hash, one for the dear hash, and a name not in the file. Only
    // a lower bound is checked, as a busy machine may add to any of them.
    const Case cases[] = {{"cheap", "wrong"}, {"dear", "wrong"}, {"nobody", "pw"}};
    for (const Case& c : cases)
    {
        const auto took = timed([&](asio::io_context& io, std::function<void(bool)> done) {
            verifier.verify(c.name, c.password, freshClient(), io.get_executor(), std::move(done));
        });
        EXPECT_GE(took, table->slowestCheck()) << c.name;
        EXPECT_GE(verifier.refusalWait(), table->slowestCheck());
    }
    const auto took = timed([&](asio::io_context& io, std::function<void(bool)> done) {
        // Takes a password and a client but no name: it serves logins whose name was judged
        // somewhere else, and these must not stand out by their timing either.
        verifier.refuseLikeAnyWrongLogin("pw", freshClient(), io.get_executor(), std::move(done));
    });
    EXPECT_GE(took, table->slowestCheck()) << "a name checked elsewhere";
    // Only "nobody" counted; the refusal for a name checked elsewhere is not an unknown user.
    EXPECT_EQ(verifier.unknownUsers(), 1u);
}

TEST(UserTable, WarnsOfHashesOfDifferentCostsAndNotOfOneKind)
{
    struct Case
    {
        std::string content;
        std::vector<std::string> named; ///< in the warning; none: no warning
    };
    // Cost is judged with the format: $6$ at 1000 and at 2000 rounds are named as two kinds,
    // though the format is the same.
    const Case cases[] = {
        {"a:" + makeHash("x", "$y$", 1) + "\nb:" + makeHash("y", "$y$", 1) + "\n", {}},
        // $2b$ and $2y$ of one cost take the same time.
        {"a:" + makeHash("x", "$2b$", 4) + "\nb:" + makeHash("y", "$2y$", 4) + "\n", {}},
        {"a:" + makeHash("x", "$y$", 1) + "\nb:" + makeHash("y", "$y$", 1) + "\nc:" + makeHash("z", "$2b$", 5) +
             "\n",
         {"2 yescrypt", "1 bcrypt cost 05", "--hash-password"}},
        {"a:" + makeHash("x", "$6$", 1000) + "\nb:" + makeHash("y", "$6$", 2000) + "\n",
         {"1 SHA-512-crypt rounds=1000", "1 SHA-512-crypt rounds=2000"}},
    };
    for (const Case& c : cases)
    {
        UsersFile file(c.content);
        // The table is a temporary gone after this statement, so the warning is kept by value.
        const std::string warning = UserTable::load(file.path()).mixedCostWarning();
        if (c.named.empty())
        {
            EXPECT_EQ(warning, "");
        }
        for (const std::string& part : c.named)
            EXPECT_NE(warning.find(part), std::string::npos) << warning;
        EXPECT_EQ(warning.find('\n'), std::string::npos);
    }
}

TEST(LoginVerifier, ANewTableKeepsWhatIsRememberedOfUsersWhoseHashStayed)
{
    // Made once and put into both files. Hashing the same password again would give another salt
    // and so another hash, and alice would count as changed.
    const std::string aliceHash = makeHash("alice's", "$2b$", 4);
    UsersFile before("alice:" + aliceHash + "\nbob:" + makeHash("bob's", "$2b$", 4) + "\n");
    UsersFile after("alice:" + aliceHash + "\nbob:" + makeHash("bob's new", "$2b$", 4) + "\n");
    LoginVerifier verifier(UserTable::load(before.path()));
    ASSERT_TRUE(login(verifier, "alice", "alice's"));
    ASSERT_TRUE(login(verifier, "bob", "bob's"));
    verifier.replaceUsers(std::make_shared<const UserTable>(UserTable::load(after.path())));
    EXPECT_TRUE(login(verifier, "alice", "alice's"));
    EXPECT_EQ(verifier.rememberedHits(), 1u) << "alice was answered from memory";
    // Bob's old password had been remembered, and it must not outlive the hash it was checked
    // against.
    EXPECT_FALSE(login(verifier, "bob", "bob's"));
    EXPECT_TRUE(login(verifier, "bob", "bob's new"));
    // Still 1: bob's new password was checked by hash, not answered from memory.
    EXPECT_EQ(verifier.rememberedHits(), 1u);
}

TEST(UserFileLine, MakesALineThatLoadsAndVerifies)
{
    const std::string longName(255, 'N');
    const std::string longPassword(255, 'p');
    struct Case
    {
        std::string name;
        std::string password;
    };
    // The largest lengths taken, a name with a blank and a '#' inside, and a password with bytes
    // that are not printable ASCII.
    const Case cases[] = {{"alice", "Sesame-123"}, {longName, longPassword}, {"x y#z", "\x01\xff pw"}};
    std::string content;
    for (const Case& c : cases)
    {
        const std::string line = userFileLine(c.name, c.password);
        ASSERT_TRUE(line.starts_with(c.name + ":$y$"));
        // Past the name and its ':' the rest of the line is the hash. The ASSERT above makes sure
        // that the line is long enough for this cut.
        EXPECT_TRUE(verifyPassword(c.password, line.substr(c.name.size() + 1)));
        content += line + "\n";
    }
    UsersFile file(content);
    LoginVerifier verifier(UserTable::load(file.path()));
    for (const Case& c : cases)
    {
        EXPECT_TRUE(login(verifier, c.name, c.password));
        // For the long password the "!" makes 256 bytes, more than userFileLine() takes; the
        // verifier just refuses it.
        EXPECT_FALSE(login(verifier, c.name, c.password + "!"));
    }
}

TEST(UserFileLine, RefusesBadNamesAndPasswordsWithoutShowingThePassword)
{
    // Part of each case but the one with an empty password, so that the search in the error text
    // has something to find.
    const std::string secret = "Sesame-123";
    struct Case
    {
        std::string name;
        std::string password;
        const char* reason;
    };
    // A ':' would end the name too early and a line end would split the entry. '\r' counts as a
    // line end because the loader takes CRLF files.
    const Case cases[] = {
        {"", secret, "user name: empty"},
        {std::string(256, 'n'), secret, "user name: longer than 255 bytes"},
        {"a:b", secret, "user name: holds ':' or a line end"},
        {"a\nb", secret, "user name: holds ':' or a line end"},
        {"ab\r", secret, "user name: holds ':' or a line end"},
        {"alice", "", "password: empty"},
        {"alice", secret + std::string(256, 'x'), "password: longer than 255 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        try
        {
            userFileLine(c.name, c.password);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted";
        }
        catch (const StartupError& e)
        {
            const std::string text = e.what();
            EXPECT_EQ(text, c.reason);
            // In the last case the secret is the start of a password of 266 bytes, so an error
            // quoting even the first part of it would be caught.
            EXPECT_EQ(text.find(secret), std::string::npos) << "the error text holds the password";
        }
    }
}

namespace
{
/// Input that records, on each read, whether the terminal's echo is off, and
/// throws at its end when asked to.
class WatchingInput : public std::streambuf
{
public:
    WatchingInput(std::string text, int terminal, bool throwAtEnd)
        : text(std::move(text)), terminal(terminal), throwAtEnd(throwAtEnd)
    {
    }

    std::vector<bool> echoOffAtReads;

protected:
    // Called whenever the stream has used up its buffer. As the buffer holds one character, that
    // is once for each character read, and once more at the end.
    int_type underflow() override
    {
        termios mode{};
        ::tcgetattr(terminal, &mode);
        echoOffAtReads.push_back((mode.c_lflag & ECHO) == 0);
        if (position == text.size())
        {
            // An exception from here goes through the istream reading this buffer; whether the
            // caller sees it depends on the stream's exceptions() mask.
            if (throwAtEnd)
                throw std::runtime_error("input failed");
            return traits_type::eof();
        }
        current = text[position++];
        // The get area is this single member, so the pointers are good only while the object stays
        // in place.
        setg(&current, &current, &current + 1);
        // to_int_type keeps a character such as 0xFF apart from the end of input.
        return traits_type::to_int_type(current);
    }

private:
    std::string text;
    std::size_t position = 0;
    char current = 0;
    int terminal;
    bool throwAtEnd;
};

/// A pseudo terminal's two ends.
struct PseudoTerminal
{
    PseudoTerminal()
    {
        // O_NOCTTY, here and below, keeps the new terminal from becoming the controlling terminal
        // of the test process. When a step fails, `terminal` stays -1 and the test is skipped.
        controller = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0)
            return;
        const char* name = ::ptsname(controller);
        if (name != nullptr)
            terminal = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal()
    {
        if (terminal >= 0)
            ::close(terminal);
        if (controller >= 0)
            ::close(controller);
    }

    bool echoOn() const
    {
        termios mode{};
        // False also when the mode cannot be read, so a closed or missing terminal never passes
        // for one with echo.
        return ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    }

    int controller = -1;
    int terminal = -1;
};
} // namespace

TEST(ReadPasswordNoEcho, ReadsOneLineWithoutItsLineEnd)
{
    struct Case
    {
        std::string input;
        std::string line;
    };
    // Only the first line is read, CRLF is taken off whole, and blanks stay because they may
    // belong to the password. An empty line is a valid result, "", unlike input that ends before
    // any character.
    const Case cases[] = {
        {"secret\nnext\n", "secret"}, {"secret\r\n", "secret"}, {"no line end", "no line end"},
        {"\n", ""},                   {" a b \n", " a b "},
    };
    // A descriptor that is no terminal has no echo to turn off, as with a password piped in;
    // reading must work all the same.
    const int notTerminal = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notTerminal, 0);
    for (const Case& c : cases)
    {
        std::istringstream in(c.input);
        EXPECT_EQ(readPasswordNoEcho(in, notTerminal), c.line);
    }
    std::istringstream empty("");
    // Nothing to read at all is an error, so that it is not taken for an empty password.
    EXPECT_THROW(readPasswordNoEcho(empty, notTerminal), StartupError);
    ::close(notTerminal);
}

TEST(ReadPasswordNoEcho, TurnsTheTerminalEchoOffWhileReading)
{
    PseudoTerminal pty;
    if (pty.terminal < 0)
        GTEST_SKIP() << "no pseudo terminal";
    // Echo must be on to begin with, or the checks that it comes back would prove nothing.
    ASSERT_TRUE(pty.echoOn());

    WatchingInput input("typed\r\nrest", pty.terminal, false);
    std::istream in(&input);
    EXPECT_EQ(readPasswordNoEcho(in, pty.terminal), "typed");
    // Without a single recorded read the loop below would pass without checking anything.
    ASSERT_FALSE(input.echoOffAtReads.empty());
    for (bool off : input.echoOffAtReads)
        EXPECT_TRUE(off);
    EXPECT_TRUE(pty.echoOn()) << "echo not restored";

    // A read that fails midway restores the echo as well.
    WatchingInput failing("half", pty.terminal, true);
    std::istream failingIn(&failing);
    // By default an istream swallows an exception from its buffer and only sets badbit. With
    // badbit in the mask it throws the exception on, so the reader is left in the middle of its
    // work.
    failingIn.exceptions(std::ios::badbit);
    EXPECT_THROW(readPasswordNoEcho(failingIn, pty.terminal), std::runtime_error);
    // The input was really read before it failed, so the echo had been turned off and needed
    // restoring.
    EXPECT_FALSE(failing.echoOffAtReads.empty());
    EXPECT_TRUE(pty.echoOn()) << "echo not restored after the failure";
}

TEST(UsersThroughTheProxy, EachUserLogsInWithItsOwnPasswordAndNoOtherDoes)
{
    LoopbackServer echo(LoopbackServer::echo());
    const std::string longName(255, 'n');
    const std::string longPassword(255, 'p');
    UsersFile file("bob:" + makeHash("bob's secret", "$6$", 1000) + "\n" +
                   "carol:" + makeHash("carol's secret", "$2b$", 4) + "\n" +
                   "dave:" + makeHash("dave's secret", "$y$", 1) + "\n" +
                   longName + ":" + makeHash(longPassword, "$y$", 1) + "\n");
    ProxySettings settings = testSettings(); // alice stays the single user
    // The table stands beside the single user of the settings: both kinds of login go through the
    // same proxy.
    settings.users = std::make_shared<const UserTable>(UserTable::load(file.path()));
    settings.errorReplies = true;
    ProxyRunner proxy(settings);

    // 0x7F000001 is 127.0.0.1.
    const Bytes request = connectIpv4(0x7F000001, echo.port());
    struct Case
    {
        std::string name, password;
        bool accepted;
        bool byteByByte = false; ///< the login split into one-byte records
    };
    // The refused ones include another user's password given for a table user and for the single
    // user, a last letter in the wrong case, an unknown name and an empty password.
    const Case cases[] = {
        {testUser, testPassword, true},
        {"bob", "bob's secret", true},
        {"carol", "carol's secret", true},
        {"dave", "dave's secret", true},
        {"bob", "bob's secret", true, true},
        {longName, longPassword, true},
        {"bob", "carol's secret", false},
        {"dave", "dave's secreT", false},
        {"mallory", "bob's secret", false},
        {testUser, "bob's secret", false},
        {"carol", "", false},
    };
    for (const auto& c : cases)
    {
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client);
        const Bytes login = loginRequest(c.name, c.password);
        ASSERT_TRUE(client->send(userPasswordGreeting()));
        // Split into one-byte records, the login reaches the proxy in pieces and has to be put
        // together before it is judged.
        ASSERT_TRUE(c.byteByByte ? client->sendByteByByte(login) : client->send(login));
        const auto answer = client->readExact(4);
        ASSERT_TRUE(answer) << c.name.substr(0, 8) << "/" << c.password;
        // 05 02 chooses login by name and password; 01 is the version of that exchange, followed
        // by 00 for success or, as here for a refusal, 01.
        EXPECT_EQ(*answer, bytes({0x05, 0x02, 0x01, c.accepted ? 0x00 : 0x01}))
            << c.name.substr(0, 8) << "/" << c.password;
        if (c.accepted)
        {
            ASSERT_TRUE(client->send(request));
            EXPECT_EQ(client->readExact(request.size()), replyTo(request));
            // The bytes come back from the echo server, so the accepted user has a working tunnel
            // and not just a friendly reply.
            EXPECT_EQ(client->exchange(bytes("hi"), 2), bytes("hi"));
        }
        else
        {
            // After the refusal the proxy closes, and nothing more is sent.
            EXPECT_TRUE(client->closedWithoutReply());
        }
    }
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
}

TEST(UsersThroughTheProxy, AFloodOfWrongLoginsFromOneAddressLeavesOthersTheirFirstLogin)
{
    // Hashes of libcrypt's default cost, as --hash-password makes them: the
    // flood arrives faster than they are checked.
    std::string content;
    // Cost 0 asks libcrypt for its default.
    for (int i = 0; i < 3; ++i)
        content += "user" + std::to_string(i) + ":" + makeHash("secret" + std::to_string(i), "$y$", 0) + "\n";
    UsersFile file(content);
    ProxySettings settings = testSettings();
    settings.users = std::make_shared<const UserTable>(UserTable::load(file.path()));
    settings.errorReplies = true;
    ProxyRunner proxy(settings);

    std::atomic<bool> stop{false};
    std::atomic<int> flooded{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t)
        flood.emplace_back([&] {
            // The flood ends by itself after 20 seconds, should the stop flag come late.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop && std::chrono::steady_clock::now() < end)
            {
                // Log in wrong and go at once, as a password guesser does.
                TlsClient client(proxy.port(), std::chrono::seconds(5), "127.0.0.2");
                // Only the two bytes answering the greeting are awaited. The client then goes out
                // of scope and closes while its login may still be waiting for a hash, which is
                // what builds the backlog.
                if (!client.handshake() ||
                    !client.send(concat({userPasswordGreeting(), loginRequest("user0", "guess")})) ||
                    !client.readExact(2))
                    continue;
                // Counts only connections whose greeting was answered; failed tries are left out.
                ++flooded;
            }
        });
    // Until the flood has sent many more logins than a hash takes to check.
    for (int i = 0; i < 200 && flooded < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(flooded.load(), 100);

    for (int i = 0; i < 3; ++i)
    {
        // A first login: nothing remembered, a hash to check. Five seconds
        // is far more than it takes, and far less than the flood's backlog.
        TlsClient client(proxy.port(), std::chrono::seconds(5), "127.0.0.3");
        ASSERT_TRUE(client.handshake());
        const std::string n = std::to_string(i);
        ASSERT_TRUE(client.send(concat({userPasswordGreeting(), loginRequest("user" + n, "secret" + n)})));
        EXPECT_EQ(client.readExact(4), bytes({0x05, 0x02, 0x01, 0x00})) << "user" << n;
    }
    // Set before joining, as the threads would otherwise go on until their own time limit.
    stop = true;
    for (auto& thread : flood)
        thread.join();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
}

TEST(UsersThroughTheProxy, AWrongLoginTakesAsLongWhateverTheNameTheSingleUserIncluded)
{
    // A cost that makes the check take long enough to measure; it is the only hash in the table
    // and thus the slowest.
    UsersFile file("bob:" + makeHash("bob's secret", "$2b$", 9) + "\n");
    ProxySettings settings = testSettings(); // alice stays the single user
    settings.users = std::make_shared<const UserTable>(UserTable::load(file.path()));
    settings.errorReplies = true;
    // Read from the table the proxy will use, so the bound fits the machine the test runs on.
    const auto slowest = settings.users->slowestCheck();
    ProxyRunner proxy(settings);

    // Three ways to be wrong: the single user, who is not in the table, a table user, and a name
    // known to neither.
    const std::pair<std::string, std::string> wrong[] = {
        {testUser, "not " + testPassword}, {"bob", "not bob's"}, {"nobody", testPassword}};
    for (const auto& [name, password] : wrong)
    {
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(userPasswordGreeting()));
        // The answer to the greeting is read first, so that the time measured below starts with
        // the login and leaves the handshake out.
        ASSERT_EQ(client->readExact(2), bytes({0x05, 0x02}));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->send(loginRequest(name, password)));
        EXPECT_EQ(client->readExact(2), bytes({0x01, 0x01})) << name;
        EXPECT_GE(std::chrono::steady_clock::now() - sent, slowest) << name;
    }
    // The single user's right login is taken at once, as ever.
    auto client = handshakenClient(proxy.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(testUser, testPassword)})));
    EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
}
