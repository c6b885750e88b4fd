#include "session/LookupService.hpp"

#include <boost/asio/post.hpp>

#include <system_error>

LookupService::LookupService(asio::io_context& owner)
    : asio::execution_context::service(owner), eventLoop(owner)
{
}

LookupService::~LookupService()
{
    shutdown();
}

void LookupService::lookup(std::string host, std::uint16_t port, Handler handler)
{
    std::lock_guard lock(mutex);
    if (stopping)
        return;
    queue.push_back(Job{std::move(host), port, std::move(handler)});
    // Every waiting job needs a thread of its own: a burst of lookups must
    // not queue behind one that may hang.
    if (queue.size() <= idleThreads || threads.size() >= maxThreads)
        return wake.notify_one();
    try
    {
        threads.emplace_back([this] { runThread(); });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the running ones take the job in turn. With
        // none at all, the lookup fails rather than waiting forever.
        if (threads.empty())
        {
            Job job = std::move(queue.back());
            queue.pop_back();
            asio::post(eventLoop, [handler = std::move(job.handler)] {
                handler(asio::error::no_memory, {});
            });
        }
    }
}

tcp::resolver::results_type LookupService::resolve(asio::io_context& resolverContext,
                                                   const std::string& host, std::uint16_t port,
                                                   error_code& ec)
{
    // getaddrinfo takes a C string: a name with a NUL byte inside would be
    // looked up as its first part and connect somewhere the client never named.
    if (host.find('\0') != std::string::npos)
    {
        ec = asio::error::host_not_found;
        return {};
    }
    tcp::resolver resolver(resolverContext);
    return resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, ec);
}

void LookupService::runThread()
{
    // Synchronous lookups only call getaddrinfo; this context is never run.
    asio::io_context resolverContext;
    std::unique_lock lock(mutex);
    for (;;)
    {
        ++idleThreads;
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        --idleThreads;
        if (stopping)
            return;
        Job job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();

        error_code ec;
        auto results = resolve(resolverContext, job.host, job.port, ec);
        // The handler holds its session: it must run, and be destroyed, on
        // the event loop's thread only.
        asio::post(eventLoop,
                   [handler = std::move(job.handler), ec, results = std::move(results)]() mutable {
                       handler(ec, std::move(results));
                   });
        lock.lock();
    }
}

void LookupService::shutdown()
{
    std::vector<std::thread> stopped;
    std::deque<Job> abandoned;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        stopped.swap(threads);
        abandoned.swap(queue);
    }
    wake.notify_all();
    // A thread inside getaddrinfo finishes that lookup first; its result is
    // posted to the event loop, which is shutting down and drops it.
    for (auto& thread : stopped)
        thread.join();
}
