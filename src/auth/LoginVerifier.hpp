#pragma once

#include "auth/UserTable.hpp"
#include "common/ClientKey.hpp"
#include "common/Net.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

/// Checks logins against a user table on threads of its own, off the event
/// loop: a password hash costs milliseconds by design.
///
/// Successes are remembered per user name, as an HMAC of the password under
/// a key made at construction together with the hash it was checked against;
/// the same name and password again are answered without hashing. Failures
/// are never remembered and leave what is remembered as it is. An unknown
/// name costs the same hashing as a known one (against the table's decoy
/// hash) and is refused, and every refusal after a hash is answered no
/// sooner than the table's slowest check takes, so its time names no user.
///
/// The hashing is shared fairly between clients (an IPv4 address, or an
/// IPv6 prefix): each client has a queue of its own, and the threads serve
/// the clients in turn, so a client that sends a flood of logins waits
/// behind its own logins, never others behind it. When every place is
/// taken, a client with fewer logins waiting takes the newest place of the
/// one with the most. And each client has a budget of failed logins: once it
/// is spent, the client's logins are refused without hashing until the
/// budget has grown back, so no client costs the proxy more than a few
/// hashes a second.
///
/// Destroy the verifier before the execution contexts its answers go to.
class LoginVerifier
{
public:
    struct Limits
    {
        /// Verification threads; 0 counts as 1.
        std::size_t threads = 2;
        /// Logins waiting for a thread, at the most, over all clients.
        std::size_t maxQueued = 256;
        /// Failed logins a client may have checked in a burst...
        double failureBurst = 16;
        /// ...and, once they are spent, per second.
        double failuresPerSecond = 1;
        /// IPv6 clients are counted by this many leading bits.
        unsigned ipv6Prefix = defaultIpv6ClientPrefix;
    };

    explicit LoginVerifier(std::shared_ptr<const UserTable> users, const Limits& limits);
    /// threads: verification threads (a hash costs milliseconds by design);
    /// 0 counts as 1.
    /// maxQueued: verifications waiting at the most; beyond it a login is
    /// refused at once (a remembered success is still answered).
    LoginVerifier(UserTable users, std::size_t threads = 2, std::size_t maxQueued = 256);
    /// Joins the threads after at most the verifications running now; the
    /// answers of pending ones, and answers posted but not yet run, are
    /// dropped, not called.
    ~LoginVerifier();

    LoginVerifier(const LoginVerifier&) = delete;
    LoginVerifier& operator=(const LoginVerifier&) = delete;

    /// Calls done(true|false) exactly once, on the given executor (posted,
    /// never inline), unless the verifier is destroyed first. Thread-safe.
    /// `client` is the address the login came from.
    void verify(std::string name, std::string password, const asio::ip::address& client,
                asio::any_io_executor executor, std::function<void(bool)> done);

    /// For a login already known to be wrong (a name checked elsewhere):
    /// costs what any wrong login costs, a hash of the password against the
    /// decoy under the client's budget, and answers done(false) as verify
    /// would.
    void refuseLikeAnyWrongLogin(std::string password, const asio::ip::address& client,
                                 asio::any_io_executor executor, std::function<void(bool)> done);

    /// Logins from now on are checked against these users (a reload). What
    /// is remembered stays for the users whose hash is the same; logins
    /// waiting are checked against the new table.
    void replaceUsers(std::shared_ptr<const UserTable> users);

    /// Logins refused at once because maxQueued verifications were pending.
    std::uint64_t refusedBusy() const { return refused.load(); }
    /// Logins refused without hashing because their client had spent its
    /// budget of failed logins.
    std::uint64_t refusedBackOff() const { return backedOff.load(); }
    /// Logins answered from the remembered successes, without hashing.
    std::uint64_t rememberedHits() const { return hits.load(); }
    /// Logins of unknown users, checked against the decoy hash.
    std::uint64_t unknownUsers() const { return unknown.load(); }

    /// The users logins are checked against now.
    std::shared_ptr<const UserTable> users() const;

    /// How long after its check began a refusal is answered now: the
    /// table's slowest check, or longer while checks take longer than that
    /// (a loaded machine), coming back down as they speed up again.
    std::chrono::nanoseconds refusalWait() const { return std::chrono::nanoseconds(waitNs.load()); }

private:
    using Digest = std::array<unsigned char, 32>;
    using Clock = std::chrono::steady_clock;

    /// A verification waiting for a thread. The password is wiped when the
    /// job is destroyed, whether it was checked or dropped.
    struct Job
    {
        Job() = default;
        ~Job();
        Job(Job&&) = default;
        Job& operator=(Job&&) = default;

        std::string name;
        std::string password;
        asio::ip::address client;
        /// Refused whatever the password: only the decoy is hashed.
        bool knownWrong = false;
        asio::any_io_executor executor;
        std::function<void(bool)> done;
    };

    /// One client's logins waiting, and what is left of its budget.
    struct Client
    {
        std::deque<Job> waiting;
        double budget = 0;
        Clock::time_point counted;
    };

    /// A remembered success.
    struct Success
    {
        Digest digest;
        /// The hash the password was checked against.
        std::string hash;
    };

    void enqueue(Job job);
    /// Takes one check's duration into the refusal wait.
    void observeCheck(std::chrono::nanoseconds took, const UserTable& checkedWith);
    void work();
    /// The full check with hashing; remembers a success.
    bool check(const Job& job, const UserTable& table);
    /// The client's entry, its budget grown by the time since it was last counted.
    Client& clientLocked(const asio::ip::address& key, Clock::time_point now);
    /// Drops entries with nothing waiting and a whole budget, once the map grows.
    void sweepLocked(Clock::time_point now);
    Digest digestOf(const std::string& password) const;
    /// True when this name and password succeeded before against this hash.
    bool remembers(const std::string& name, const std::string& password, const std::string& hash) const;
    void remember(const std::string& name, const std::string& password, const std::string& hash);
    /// Posts the answer, which is dropped if the verifier is gone by then; a
    /// refusal waits on the caller's executor until notBefore.
    void answer(Job& job, bool accepted, Clock::time_point notBefore = {}) const;

    const Limits limits;
    Digest macKey;
    /// False from the start of the destructor on; answers check it before calling back.
    const std::shared_ptr<std::atomic<bool>> alive;

    mutable std::mutex tableMutex;
    std::shared_ptr<const UserTable> table;
    /// See refusalWait().
    std::atomic<std::int64_t> waitNs{0};

    std::mutex queueMutex;
    std::condition_variable wake;
    /// Clients with logins waiting or a budget not yet whole, by clientKey.
    std::map<asio::ip::address, Client> clients;
    /// Clients with logins waiting, in the order they are served.
    std::deque<asio::ip::address> turns;
    std::size_t queued = 0;
    std::size_t sweepAt = 0;
    bool stopping = false;

    mutable std::mutex successMutex;
    /// At most one entry per user of the table.
    std::unordered_map<std::string, Success> successes;

    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> backedOff{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> unknown{0};

    std::vector<std::thread> threads;
};
