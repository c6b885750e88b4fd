#pragma once

#include "auth/UserTable.hpp"
#include "common/Net.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
/// hash) and is refused.
///
/// Destroy the verifier before the execution contexts its answers go to.
class LoginVerifier
{
public:
    /// threads: verification threads (a hash costs milliseconds by design);
    /// 0 counts as 1.
    /// maxQueued: verifications waiting or running at the most; beyond it a
    /// login is refused at once (a remembered success is still answered).
    LoginVerifier(UserTable users, std::size_t threads = 2, std::size_t maxQueued = 256);
    /// Joins the threads after at most the verifications running now; the
    /// answers of pending ones, and answers posted but not yet run, are
    /// dropped, not called.
    ~LoginVerifier();

    LoginVerifier(const LoginVerifier&) = delete;
    LoginVerifier& operator=(const LoginVerifier&) = delete;

    /// Calls done(true|false) exactly once, on the given executor (posted,
    /// never inline), unless the verifier is destroyed first. Thread-safe.
    void verify(std::string name, std::string password, asio::any_io_executor executor,
                std::function<void(bool)> done);

    /// Logins refused at once because maxQueued verifications were pending.
    std::uint64_t refusedBusy() const { return refused.load(); }
    /// Logins answered from the remembered successes, without hashing.
    std::uint64_t rememberedHits() const { return hits.load(); }
    /// Logins of unknown users, checked against the decoy hash.
    std::uint64_t unknownUsers() const { return unknown.load(); }

    const UserTable& users() const { return table; }

private:
    using Digest = std::array<unsigned char, 32>;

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
        asio::any_io_executor executor;
        std::function<void(bool)> done;
    };

    /// A remembered success.
    struct Success
    {
        Digest digest;
        /// The hash the password was checked against.
        std::string hash;
    };

    void work();
    /// The full check with hashing; remembers a success.
    bool check(const Job& job);
    Digest digestOf(const std::string& password) const;
    /// True when this name and password succeeded before against this hash.
    bool remembers(const std::string& name, const std::string& password, const std::string& hash) const;
    void remember(const std::string& name, const std::string& password, const std::string& hash);
    /// Posts the answer, which is dropped if the verifier is gone by then.
    void answer(Job& job, bool accepted) const;

    const UserTable table;
    const std::size_t maxQueued;
    Digest macKey;
    /// False from the start of the destructor on; answers check it before calling back.
    const std::shared_ptr<std::atomic<bool>> alive;

    std::mutex queueMutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    /// Queued plus running.
    std::size_t pending = 0;
    bool stopping = false;

    mutable std::mutex successMutex;
    /// At most one entry per user of the table.
    std::unordered_map<std::string, Success> successes;

    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> unknown{0};

    std::vector<std::thread> threads;
};
