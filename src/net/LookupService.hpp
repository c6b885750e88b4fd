#pragma once

#include "common/Net.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <ares.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

/// Name lookups on the event loop, without a thread per lookup.
///
/// A name server that never answers holds a lookup for the resolver's whole
/// timeout. With blocking getaddrinfo each such lookup held a thread, so a
/// client that asked for enough unanswerable names used up every thread and
/// stalled every other client's lookup. Here the lookups are DNS queries on
/// one resolver channel (c-ares) whose sockets the event loop watches: a
/// hanging lookup costs a few hundred bytes and holds up no other.
///
/// Names are looked up in /etc/hosts, then by DNS, in the order the hosts
/// line of /etc/nsswitch.conf gives; other NSS modules are not consulted.
/// /etc/resolv.conf (and /etc/nsswitch.conf) are read once, when the service
/// is made. Everything runs on the event loop's single thread: call lookup()
/// from there, or while the event loop is not running.
class LookupService : public asio::execution_context::service
{
public:
    using Handler = std::function<void(const error_code&, tcp::resolver::results_type)>;

    static inline asio::execution_context::id id;

    /// Each name server is given this long to answer a query on the first
    /// try; c-ares doubles it for the next.
    static constexpr int firstTryTimeoutMs = 3000;
    /// Tries per name server: 3 s and then 6 s, some 9 s in all for an
    /// unanswered query, about what glibc's default (two tries of 5 s) takes.
    static constexpr int triesPerServer = 2;

    /// Receive buffer asked for each resolver socket (the kernel caps it at
    /// net.core.rmem_max). All lookups share one UDP socket per name server,
    /// so answers to many of them at once queue there; the default buffer
    /// holds only a few hundred, and a lost answer costs a retry 3 s later.
    static constexpr int receiveBufferSize = 1 << 20;

    explicit LookupService(asio::io_context& owner);
    ~LookupService() override;

    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    /// Asks these name servers instead of those of /etc/resolv.conf; an empty
    /// list keeps those. Call before the first lookup. Fails when the
    /// resolver could not be set up.
    error_code useNameServers(const std::vector<asio::ip::udp::endpoint>& servers);

    /// Resolves host and port, any family, stream/TCP, and calls the handler
    /// on the event loop, never from inside this call. An empty host and a
    /// numeric address go to resolve() (no name server is involved); other
    /// names to the hosts file and the name servers.
    void lookup(std::string host, std::uint16_t port, Handler handler);

    /// getaddrinfo with AI_ADDRCONFIG, blocking the calling thread. The
    /// session calls it directly for numeric addresses, and lookup() for an
    /// empty host and numeric addresses, which never consult a name server.
    /// The context only hosts the resolver.
    static tcp::resolver::results_type resolve(asio::io_context& resolverContext,
                                               const std::string& host, std::uint16_t port,
                                               error_code& ec);

private:
    struct Query;
    struct Watcher;
    /// What c-ares wants of a socket one way, and whether a wait for it is armed.
    struct WaitState
    {
        bool wanted = false;
        bool armed = false;
    };

    void shutdown() override;

    /// c-ares callbacks (C linkage through static members).
    static void onSocketState(void* service, ares_socket_t fd, int readable, int writable);
    static void onQueryDone(void* query, int status, int timeouts, ares_addrinfo* result);

    void watchSocket(ares_socket_t fd, bool readable, bool writable);
    /// Waits until the socket is ready the way c-ares wants it (`which`:
    /// &Watcher::read or &Watcher::write), lets c-ares work, and waits again.
    void await(const std::shared_ptr<Watcher>& watcher, WaitState Watcher::*which);
    /// Lets c-ares work on a ready socket (or only its timeouts), then
    /// re-arms the timer.
    void process(ares_socket_t readFd, ares_socket_t writeFd);
    void scheduleTimeout();
    void postResult(Handler handler, const error_code& ec, tcp::resolver::results_type results);

    asio::io_context& eventLoop;
    ares_channel channel = nullptr;
    /// Why there is no channel, when there is none.
    error_code channelError;
    std::unordered_map<ares_socket_t, std::shared_ptr<Watcher>> watchers;
    asio::steady_timer timer;
    bool timerArmed = false;
};
