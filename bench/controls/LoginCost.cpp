// tlsocks_login_cost: what a first login costs per hash format of the users
// file (one verification with libcrypt's default cost for the format), and
// what a returning client's login costs once its success is remembered.
//
// Then how long a wrong login takes to be refused, by the kind of name it
// names, in a users file that mixes a dear format with the default one: the
// times must not tell the names apart.
//
// Prints one line "RESULT key=value ..." per format, one for the remembered
// path and one per kind of refused name.

#include "auth/LoginVerifier.hpp"
#include "auth/PasswordHash.hpp"
#include "auth/UserTable.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

std::string defaultHash(const char* prefix, const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return "";
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    return hash == nullptr ? "" : hash;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::string password = "a long enough secret";
    struct Format
    {
        const char* name;
        const char* prefix;
    };
    const Format formats[] = {
        {"yescrypt", "$y$"}, {"sha512crypt", "$6$"}, {"sha256crypt", "$5$"}, {"bcrypt", "$2b$"}};
    for (const auto& format : formats)
    {
        const std::string hash = defaultHash(format.prefix, password);
        if (hash.empty())
        {
            std::printf("RESULT format=%s unavailable\n", format.name);
            continue;
        }
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i)
        {
            const auto started = Clock::now();
            if (!verifyPassword(password, hash))
                return std::fprintf(stderr, "%s: verification failed\n", format.name), 1;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
        std::printf("RESULT format=%s first-login-ms=%.2f setting=%.*s\n", format.name, median(ms),
                    static_cast<int>(hash.rfind('$')), hash.c_str());
    }

    // A returning client: the verifier answers from its remembered success.
    char dir[] = "/tmp/tlsocks-login-cost.XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    const std::string path = std::string(dir) + "/users";
    {
        std::ofstream file(path);
        file << userFileLine("bench", password) << "\n";
    }
    ::chmod(path.c_str(), 0600);
    LoginVerifier verifier(UserTable::load(path));
    ::unlink(path.c_str());
    ::rmdir(dir);
    boost::asio::io_context io;
    // run_one() then waits for the answer, also when a thread hashes it.
    auto work = boost::asio::make_work_guard(io);
    std::vector<double> us;
    for (int i = 0; i < 2001; ++i)
    {
        bool accepted = false;
        const auto started = Clock::now();
        verifier.verify("bench", password, boost::asio::ip::make_address("127.0.0.1"), io.get_executor(),
                        [&](bool ok) { accepted = ok; });
        io.run_one();
        if (!accepted)
            return std::fprintf(stderr, "remembered login refused\n"), 1;
        if (i > 0) // the first one hashes
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    std::printf("RESULT remembered-login-us=%.1f hashed=%llu\n", median(us),
                static_cast<unsigned long long>(2001 - verifier.rememberedHits()));

    // Refusals by name: a yescrypt user, a SHA-512-crypt user, a bcrypt
    // (cost 10) user, a name not in the file, and a name checked elsewhere
    // (the --user of the command line), each from a client of its own.
    char mixedDir[] = "/tmp/tlsocks-login-cost.XXXXXX";
    if (::mkdtemp(mixedDir) == nullptr)
        return 1;
    const std::string mixedPath = std::string(mixedDir) + "/users";
    {
        std::ofstream file(mixedPath);
        file << userFileLine("yes1", password) << "\n" << userFileLine("yes2", password) << "\n"
             << "sha:" << defaultHash("$6$", password) << "\n";
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting);
        auto data = std::make_unique<crypt_data>();
        file << "bcrypt:" << crypt_rn(password.c_str(), setting, data.get(), sizeof *data) << "\n";
    }
    ::chmod(mixedPath.c_str(), 0600);
    auto mixed = std::make_shared<const UserTable>(UserTable::load(mixedPath));
    ::unlink(mixedPath.c_str());
    ::rmdir(mixedDir);
    LoginVerifier refusing(mixed, LoginVerifier::Limits{});
    // Names in turn, so that a change of load touches every kind alike.
    const std::vector<std::string> names{"yes1", "sha", "bcrypt", "nobody", "single"};
    std::vector<std::vector<double>> ms(names.size());
    unsigned client = 0;
    for (int round = 0; round < 7; ++round)
        for (std::size_t n = 0; n < names.size(); ++n)
        {
            const auto from = boost::asio::ip::address_v4(0x0A000000u + ++client);
            bool accepted = true;
            bool answered = false;
            const auto started = Clock::now();
            auto done = [&](bool ok) { accepted = ok, answered = true; };
            if (names[n] == "single")
                refusing.refuseLikeAnyWrongLogin("wrong", from, io.get_executor(), done);
            else
                refusing.verify(names[n], "wrong", from, io.get_executor(), done);
            // The answer may wait on a timer: run until it has come.
            while (!answered)
                io.run_one();
            if (accepted)
                return std::fprintf(stderr, "a wrong login was accepted\n"), 1;
            ms[n].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
    for (std::size_t n = 0; n < names.size(); ++n)
        std::printf("RESULT refused-name=%s refusal-ms=%.1f min=%.1f max=%.1f slowest-check-ms=%.1f\n",
                    names[n].c_str(), median(ms[n]), *std::min_element(ms[n].begin(), ms[n].end()),
                    *std::max_element(ms[n].begin(), ms[n].end()),
                    std::chrono::duration<double, std::milli>(mixed->slowestCheck()).count());
    return 0;
}
