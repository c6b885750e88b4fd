#include "auth/LoginVerifier.hpp"

#include "auth/PasswordHash.hpp"
#include "common/StartupError.hpp"

#include <boost/asio/post.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

namespace
{
/// Overwrites the string's whole buffer, also the bytes beyond its size that
/// a move out of a short string leaves behind, and empties it.
void wipe(std::string& secret)
{
    secret.resize(secret.capacity());
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}
} // namespace

LoginVerifier::Job::~Job()
{
    wipe(password);
}

LoginVerifier::LoginVerifier(UserTable users, std::size_t threadCount, std::size_t maxQueued)
    : table(std::move(users)), maxQueued(maxQueued), alive(std::make_shared<std::atomic<bool>>(true))
{
    if (RAND_bytes(macKey.data(), static_cast<int>(macKey.size())) != 1)
        throw StartupError("login verifier: no random bytes for its key");
    threadCount = std::max<std::size_t>(threadCount, 1);
    threads.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { work(); });
}

LoginVerifier::~LoginVerifier()
{
    alive->store(false);
    {
        std::lock_guard lock(queueMutex);
        stopping = true;
        queue.clear();
    }
    wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    OPENSSL_cleanse(macKey.data(), macKey.size());
    for (auto& [name, success] : successes)
        OPENSSL_cleanse(success.digest.data(), success.digest.size());
}

void LoginVerifier::verify(std::string name, std::string password, asio::any_io_executor executor,
                           std::function<void(bool)> done)
{
    Job job;
    job.name = std::move(name);
    job.password = std::move(password);
    wipe(password);
    job.executor = std::move(executor);
    job.done = std::move(done);

    // A returning client: an HMAC instead of a hash, microseconds instead of milliseconds.
    if (const std::string* hash = table.hashFor(job.name);
        hash != nullptr && remembers(job.name, job.password, *hash))
    {
        ++hits;
        answer(job, true);
        return;
    }

    {
        std::lock_guard lock(queueMutex);
        if (!stopping && pending < maxQueued)
        {
            ++pending;
            queue.push_back(std::move(job));
            wake.notify_one();
            return;
        }
    }
    ++refused;
    answer(job, false);
}

void LoginVerifier::work()
{
    for (;;)
    {
        std::optional<Job> job;
        {
            std::unique_lock lock(queueMutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            job.emplace(std::move(queue.front()));
            queue.pop_front();
        }
        const bool accepted = check(*job);
        {
            std::lock_guard lock(queueMutex);
            --pending;
            if (stopping)
                return;
        }
        answer(*job, accepted);
    }
}

bool LoginVerifier::check(const Job& job)
{
    const std::string* hash = table.hashFor(job.name);
    if (hash == nullptr)
    {
        ++unknown;
        verifyPassword(job.password, table.decoyHash());
        return false;
    }
    if (!verifyPassword(job.password, *hash))
        return false;
    remember(job.name, job.password, *hash);
    return true;
}

LoginVerifier::Digest LoginVerifier::digestOf(const std::string& password) const
{
    Digest digest{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
             reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data(),
             &size) == nullptr ||
        size != digest.size())
    {
        // Not a digest of this password: a random one matches nothing remembered.
        RAND_bytes(digest.data(), static_cast<int>(digest.size()));
    }
    return digest;
}

bool LoginVerifier::remembers(const std::string& name, const std::string& password,
                              const std::string& hash) const
{
    std::lock_guard lock(successMutex);
    const auto found = successes.find(name);
    if (found == successes.end() || found->second.hash != hash)
        return false;
    Digest digest = digestOf(password);
    const bool same = CRYPTO_memcmp(digest.data(), found->second.digest.data(), digest.size()) == 0;
    OPENSSL_cleanse(digest.data(), digest.size());
    return same;
}

void LoginVerifier::remember(const std::string& name, const std::string& password,
                             const std::string& hash)
{
    Digest digest = digestOf(password);
    std::lock_guard lock(successMutex);
    // Only names of the table get here, so there is at most one entry per user.
    successes.insert_or_assign(name, Success{digest, hash});
    OPENSSL_cleanse(digest.data(), digest.size());
}

void LoginVerifier::answer(Job& job, bool accepted) const
{
    wipe(job.password);
    asio::post(job.executor, [alive = alive, done = std::move(job.done), accepted] {
        if (alive->load())
            done(accepted);
    });
}
