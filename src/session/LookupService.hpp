#pragma once

#include "common/Net.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Name lookups off the event loop's thread.
///
/// getaddrinfo blocks for as long as the system resolver takes, which for an
/// unanswered name server is many seconds. Running it on the worker thread
/// would stall every client for that time, so lookups run on a small pool of
/// threads of their own, and each result is posted back to the event loop.
/// The pool grows on demand up to a bound, so a few hung lookups do not hold
/// up later ones.
class LookupService : public asio::execution_context::service
{
public:
    using Handler = std::function<void(const error_code&, tcp::resolver::results_type)>;

    static inline asio::execution_context::id id;

    /// Most lookups that run at the same time; further ones wait their turn.
    static constexpr std::size_t maxThreads = 32;

    explicit LookupService(asio::io_context& owner);
    ~LookupService() override;

    /// Resolves host and port with AI_ADDRCONFIG, any family, stream/TCP, and
    /// calls the handler on the event loop. An empty host is looked up as no
    /// host name at all (the local host's loopback addresses).
    void lookup(std::string host, std::uint16_t port, Handler handler);

    /// The lookup itself, blocking the calling thread. The pool runs it, and
    /// the session calls it directly for numeric addresses, which never
    /// consult a name server. The context only hosts the resolver.
    static tcp::resolver::results_type resolve(asio::io_context& resolverContext,
                                               const std::string& host, std::uint16_t port,
                                               error_code& ec);

private:
    struct Job
    {
        std::string host;
        std::uint16_t port;
        Handler handler;
    };

    void shutdown() override;
    void runThread();

    asio::io_context& eventLoop;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::vector<std::thread> threads;
    std::size_t idleThreads = 0;
    bool stopping = false;
};
