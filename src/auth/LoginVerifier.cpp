#include "auth/LoginVerifier.hpp"

#include "auth/PasswordHash.hpp"
#include "common/StartupError.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

LoginVerifier::LoginVerifier(std::shared_ptr<const UserTable> users, const Limits& limits)
    : limits(limits), alive(std::make_shared<std::atomic<bool>>(true)), table(std::move(users))
{
    if (RAND_bytes(macKey.data(), static_cast<int>(macKey.size())) != 1)
        throw StartupError("login verifier: no random bytes for its key");
    waitNs = table->slowestCheck().count();
    const std::size_t threadCount = std::max<std::size_t>(limits.threads, 1);
    threads.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { work(); });
}

LoginVerifier::LoginVerifier(UserTable users, std::size_t threads, std::size_t maxQueued)
    : LoginVerifier(std::make_shared<const UserTable>(std::move(users)),
                    Limits{.threads = threads, .maxQueued = maxQueued})
{
}

LoginVerifier::~LoginVerifier()
{
    alive->store(false);
    {
        std::lock_guard lock(queueMutex);
        stopping = true;
        clients.clear();
        turns.clear();
    }
    wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    OPENSSL_cleanse(macKey.data(), macKey.size());
    for (auto& [name, success] : successes)
        OPENSSL_cleanse(success.digest.data(), success.digest.size());
}

std::shared_ptr<const UserTable> LoginVerifier::users() const
{
    std::lock_guard lock(tableMutex);
    return table;
}

void LoginVerifier::replaceUsers(std::shared_ptr<const UserTable> users)
{
    {
        std::lock_guard lock(tableMutex);
        table = users;
    }
    waitNs = users->slowestCheck().count();
    // Successes checked against a hash the table no longer holds would
    // never match again: they go.
    std::lock_guard lock(successMutex);
    for (auto entry = successes.begin(); entry != successes.end();)
    {
        const std::string* hash = users->hashFor(entry->first);
        if (hash != nullptr && *hash == entry->second.hash)
        {
            ++entry;
            continue;
        }
        OPENSSL_cleanse(entry->second.digest.data(), entry->second.digest.size());
        entry = successes.erase(entry);
    }
}

void LoginVerifier::verify(std::string name, std::string password, const asio::ip::address& client,
                           asio::any_io_executor executor, std::function<void(bool)> done)
{
    Job job;
    job.name = std::move(name);
    job.password = std::move(password);
    wipe(password);
    job.client = clientKey(client, limits.ipv6Prefix);
    job.executor = std::move(executor);
    job.done = std::move(done);

    // A returning client: an HMAC instead of a hash, microseconds instead of milliseconds.
    const std::shared_ptr<const UserTable> current = users();
    if (const std::string* hash = current->hashFor(job.name);
        hash != nullptr && remembers(job.name, job.password, *hash))
    {
        ++hits;
        answer(job, true);
        return;
    }
    enqueue(std::move(job));
}

void LoginVerifier::refuseLikeAnyWrongLogin(std::string password, const asio::ip::address& client,
                                            asio::any_io_executor executor, std::function<void(bool)> done)
{
    Job job;
    job.password = std::move(password);
    wipe(password);
    job.client = clientKey(client, limits.ipv6Prefix);
    job.knownWrong = true;
    job.executor = std::move(executor);
    job.done = std::move(done);
    enqueue(std::move(job));
}

LoginVerifier::Client& LoginVerifier::clientLocked(const asio::ip::address& key, Clock::time_point now)
{
    auto [entry, added] = clients.try_emplace(key);
    Client& client = entry->second;
    if (added)
        client.budget = limits.failureBurst;
    else
    {
        const std::chrono::duration<double> since = now - client.counted;
        client.budget = std::min(limits.failureBurst, client.budget + since.count() * limits.failuresPerSecond);
    }
    client.counted = now;
    return client;
}

void LoginVerifier::sweepLocked(Clock::time_point now)
{
    // Entries only stay while a client's budget grows back, so the map holds
    // the clients of the last few seconds; sweeping when it has doubled
    // keeps the cost of a sweep constant per login.
    if (clients.size() < sweepAt)
        return;
    for (auto entry = clients.begin(); entry != clients.end();)
    {
        const Client& client = entry->second;
        const std::chrono::duration<double> since = now - client.counted;
        if (client.waiting.empty() &&
            client.budget + since.count() * limits.failuresPerSecond >= limits.failureBurst)
            entry = clients.erase(entry);
        else
            ++entry;
    }
    sweepAt = std::max<std::size_t>(1024, 2 * clients.size());
}

void LoginVerifier::enqueue(Job job)
{
    const Clock::time_point now = Clock::now();
    std::optional<Job> evicted;
    {
        std::lock_guard lock(queueMutex);
        sweepLocked(now);
        Client& client = clientLocked(job.client, now);
        if (client.budget < 1)
        {
            ++backedOff;
            answer(job, false);
            return;
        }
        if (stopping)
        {
            ++refused;
            answer(job, false);
            return;
        }
        if (queued >= limits.maxQueued)
        {
            // Every place is taken: the client with the most logins waiting
            // gives up its newest, unless that is this client.
            Client* longest = nullptr;
            for (const auto& key : turns)
            {
                Client& other = clients.at(key);
                if (longest == nullptr || other.waiting.size() > longest->waiting.size())
                    longest = &other;
            }
            if (longest == nullptr || longest->waiting.size() <= client.waiting.size() + 1)
            {
                ++refused;
                answer(job, false);
                return;
            }
            evicted.emplace(std::move(longest->waiting.back()));
            longest->waiting.pop_back();
            --queued;
            // The longest still has logins waiting, so it keeps its turn.
        }
        if (client.waiting.empty())
            turns.push_back(job.client);
        client.waiting.push_back(std::move(job));
        ++queued;
    }
    wake.notify_one();
    if (evicted)
    {
        ++refused;
        answer(*evicted, false);
    }
}

void LoginVerifier::work()
{
    for (;;)
    {
        std::optional<Job> job;
        bool backOff = false;
        {
            std::unique_lock lock(queueMutex);
            wake.wait(lock, [this] { return stopping || !turns.empty(); });
            if (stopping)
                return;
            const asio::ip::address key = turns.front();
            turns.pop_front();
            Client& client = clientLocked(key, Clock::now());
            job.emplace(std::move(client.waiting.front()));
            client.waiting.pop_front();
            --queued;
            if (!client.waiting.empty())
                turns.push_back(key);
            // Logins that waited while the client's failures spent its budget.
            backOff = client.budget < 1;
        }
        if (backOff)
        {
            ++backedOff;
            answer(*job, false);
            continue;
        }
        const std::shared_ptr<const UserTable> current = users();
        const Clock::time_point started = Clock::now();
        const bool accepted = check(*job, *current);
        observeCheck(Clock::now() - started, *current);
        {
            std::lock_guard lock(queueMutex);
            if (stopping)
                return;
            if (!accepted)
                clientLocked(job->client, Clock::now()).budget -= 1;
        }
        answer(*job, accepted, accepted ? Clock::time_point{} : started + refusalWait());
    }
}

void LoginVerifier::observeCheck(std::chrono::nanoseconds took, const UserTable& checkedWith)
{
    // A check that took longer than the wait raises it at once; otherwise
    // the wait sinks back toward the table's slowest check by 1/64 of the
    // difference, so a burst of load passes within some hundred checks.
    // Refusals then take the same time whichever hash a name has, also
    // while the machine is busy and every hash takes longer.
    const std::int64_t floor = checkedWith.slowestCheck().count();
    std::int64_t wait = waitNs.load();
    std::int64_t next;
    do
    {
        next = took.count() > wait ? took.count() : std::max(floor, wait - (wait - floor) / 64);
    } while (!waitNs.compare_exchange_weak(wait, next));
}

bool LoginVerifier::check(const Job& job, const UserTable& users)
{
    const std::string* hash = job.knownWrong ? nullptr : users.hashFor(job.name);
    if (hash == nullptr)
    {
        if (!job.knownWrong)
            ++unknown;
        verifyPassword(job.password, users.decoyHash());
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

void LoginVerifier::answer(Job& job, bool accepted, Clock::time_point notBefore) const
{
    wipe(job.password);
    if (notBefore <= Clock::now())
    {
        asio::post(job.executor, [alive = alive, done = std::move(job.done), accepted] {
            if (alive->load())
                done(accepted);
        });
        return;
    }
    // The wait runs on the caller's event loop, where a timer costs nothing
    // while it waits, rather than holding a hashing thread.
    asio::post(job.executor, [alive = alive, executor = job.executor, done = std::move(job.done), notBefore] {
        if (!alive->load())
            return;
        auto timer = std::make_shared<asio::steady_timer>(executor, notBefore);
        timer->async_wait([alive, timer, done](const error_code&) {
            if (alive->load())
                done(false);
        });
    });
}
