#include "net/LookupService.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
/// The error a session reports for a c-ares status, chosen so that its text
/// is the one getaddrinfo's failure of the same kind gives.
error_code errorFor(int status)
{
    switch (status)
    {
    case ARES_ENOTFOUND: // no such name
    case ARES_ENONAME:
    case ARES_ENODATA: // the name exists, with no address
    case ARES_EBADNAME: // longer than a DNS name can be: it cannot exist
        return asio::error::host_not_found;
    case ARES_ETIMEOUT: // no answer from any name server
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EOF:
        return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
        return asio::error::no_memory;
    default:
        return asio::error::no_recovery;
    }
}

/// What getaddrinfo takes as an address without asking anyone: IPv6 text,
/// and IPv4 in any form inet_aton reads ("127.0.0.1", also "127.1" or
/// "2130706433"). inet_aton also accepts trailing blanks and whatever follows
/// them, which getaddrinfo would look up as a name: such text is a name here.
bool isNumericAddress(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return true;
    return inet_aton(host.c_str(), &v4) != 0 &&
           std::none_of(host.begin(), host.end(), [](unsigned char c) { return std::isspace(c); });
}

/// The addresses in c-ares' order (sorted by RFC 6724, as getaddrinfo's).
std::vector<tcp::endpoint> endpointsOf(const ares_addrinfo* result, std::uint16_t port)
{
    std::vector<tcp::endpoint> endpoints;
    for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node != nullptr;
         node = node->ai_next)
    {
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in))
        {
            sockaddr_in address;
            std::memcpy(&address, node->ai_addr, sizeof address);
            endpoints.emplace_back(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
        }
        else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6))
        {
            sockaddr_in6 address;
            std::memcpy(&address, node->ai_addr, sizeof address);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v6(bytes, address.sin6_scope_id), port);
        }
    }
    return endpoints;
}
} // namespace

/// One lookup in flight: what c-ares hands back to onQueryDone.
struct LookupService::Query
{
    LookupService& owner;
    Handler handler;
    std::string host;
    std::uint16_t port;
    std::string portText;
};

/// One socket of c-ares', watched by the event loop. c-ares owns the
/// descriptor: it is released, never closed, when c-ares lets it go. A wait
/// that completes after that finds `gone` set and leaves c-ares alone, since
/// the number may already belong to another socket.
struct LookupService::Watcher
{
    Watcher(asio::io_context& context, ares_socket_t fd) : descriptor(context), fd(fd) {}

    asio::posix::stream_descriptor descriptor;
    const ares_socket_t fd;
    WaitState read;
    WaitState write;
    bool gone = false;
};

LookupService::LookupService(asio::io_context& owner)
    : asio::execution_context::service(owner), eventLoop(owner), timer(owner)
{
    static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
    if (libraryStatus != ARES_SUCCESS)
    {
        channelError = errorFor(libraryStatus);
        return;
    }
    ares_options options{};
    options.timeout = firstTryTimeoutMs;
    options.tries = triesPerServer;
    options.socket_receive_buffer_size = receiveBufferSize;
    options.sock_state_cb = &LookupService::onSocketState;
    options.sock_state_cb_data = this;
    const int optionMask =
        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_RCVBUF | ARES_OPT_SOCK_STATE_CB;
    const int status = ares_init_options(&channel, &options, optionMask);
    if (status != ARES_SUCCESS)
    {
        channel = nullptr;
        channelError = errorFor(status);
    }
}

LookupService::~LookupService()
{
    shutdown();
}

error_code LookupService::useNameServers(const std::vector<asio::ip::udp::endpoint>& servers)
{
    if (channel == nullptr)
        return channelError;
    if (servers.empty())
        return {};
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
    {
        ares_addr_port_node& node = nodes[i];
        node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        const auto address = servers[i].address();
        if (address.is_v4())
        {
            node.family = AF_INET;
            node.addr.addr4.s_addr = htonl(address.to_v4().to_uint());
        }
        else
        {
            node.family = AF_INET6;
            const auto bytes = address.to_v6().to_bytes();
            std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
        }
        node.udp_port = servers[i].port();
        node.tcp_port = servers[i].port();
    }
    const int status = ares_set_servers_ports(channel, nodes.data());
    return status == ARES_SUCCESS ? error_code() : errorFor(status);
}

void LookupService::lookup(std::string host, std::uint16_t port, Handler handler)
{
    // c-ares and getaddrinfo take C strings: a name with a NUL byte inside
    // would be looked up as its first part and connect somewhere the client
    // never named.
    if (host.find('\0') != std::string::npos)
        return postResult(std::move(handler), asio::error::host_not_found, {});
    if (host.empty() || isNumericAddress(host))
    {
        error_code ec;
        auto results = resolve(eventLoop, host, port, ec);
        return postResult(std::move(handler), ec, std::move(results));
    }
    if (channel == nullptr)
        return postResult(std::move(handler), channelError, {});

    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares holds the query until onQueryDone takes it back, perhaps before
    // this call returns (a name from the hosts file).
    auto* query = new Query{*this, std::move(handler), std::move(host), port, std::to_string(port)};
    ares_getaddrinfo(channel, query->host.c_str(), query->portText.c_str(), &hints,
                     &LookupService::onQueryDone, query);
    scheduleTimeout();
}

tcp::resolver::results_type LookupService::resolve(asio::io_context& resolverContext,
                                                   const std::string& host, std::uint16_t port,
                                                   error_code& ec)
{
    if (host.find('\0') != std::string::npos)
    {
        ec = asio::error::host_not_found;
        return {};
    }
    tcp::resolver resolver(resolverContext);
    return resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, ec);
}

void LookupService::postResult(Handler handler, const error_code& ec,
                               tcp::resolver::results_type results)
{
    // The handler holds its session: it runs, and is destroyed, on the event
    // loop's thread, and never inside lookup() or a c-ares callback.
    asio::post(eventLoop, [handler = std::move(handler), ec, results = std::move(results)]() mutable {
        handler(ec, std::move(results));
    });
}

void LookupService::onQueryDone(void* arg, int status, int, ares_addrinfo* result)
{
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(result, &ares_freeaddrinfo);
    // The channel is going away with the event loop: the lookup's session
    // goes with it, unanswered.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED)
        return;
    try
    {
        LookupService& service = query->owner;
        if (status != ARES_SUCCESS)
            return service.postResult(std::move(query->handler), errorFor(status), {});
        const auto endpoints = endpointsOf(result, query->port);
        if (endpoints.empty())
            return service.postResult(std::move(query->handler), asio::error::host_not_found, {});
        service.postResult(std::move(query->handler), {},
                           tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(),
                                                               query->host, query->portText));
    }
    catch (const std::exception&)
    {
        // Out of memory: no exception may cross c-ares. The session is
        // dropped here, and its client sees its connection closed.
    }
}

void LookupService::onSocketState(void* data, ares_socket_t fd, int readable, int writable)
{
    try
    {
        static_cast<LookupService*>(data)->watchSocket(fd, readable != 0, writable != 0);
    }
    catch (const std::exception&)
    {
        // Out of memory: the socket goes unwatched and its queries end at
        // their timeout.
    }
}

void LookupService::watchSocket(ares_socket_t fd, bool readable, bool writable)
{
    auto found = watchers.find(fd);
    if (!readable && !writable)
    {
        // c-ares is about to close the socket: take it out of the event loop
        // first, without closing it.
        if (found == watchers.end())
            return;
        found->second->gone = true;
        found->second->descriptor.release();
        watchers.erase(found);
        return;
    }
    if (found == watchers.end())
    {
        auto watcher = std::make_shared<Watcher>(eventLoop, fd);
        error_code ec;
        watcher->descriptor.assign(fd, ec);
        if (ec)
            return; // unwatched: its queries end at their timeout
        found = watchers.emplace(fd, std::move(watcher)).first;
    }
    const auto watcher = found->second;
    watcher->read.wanted = readable;
    watcher->write.wanted = writable;
    await(watcher, &Watcher::read);
    await(watcher, &Watcher::write);
}

// The service lives as long as the event loop, and no handler runs after the
// event loop's shutdown, so handlers may use `this`. A wait that fails other
// than by being cancelled (which a released descriptor's is) is not armed
// again: the socket's queries then end at their timeout instead of spinning.
void LookupService::await(const std::shared_ptr<Watcher>& watcher, WaitState Watcher::*which)
{
    WaitState& direction = (*watcher).*which;
    if (!direction.wanted || direction.armed)
        return;
    direction.armed = true;
    const bool reading = which == &Watcher::read;
    watcher->descriptor.async_wait(
        reading ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [this, watcher, which, reading](const error_code& ec) {
            WaitState& direction = (*watcher).*which;
            direction.armed = false;
            if (ec || watcher->gone || !direction.wanted)
                return;
            process(reading ? watcher->fd : ARES_SOCKET_BAD, reading ? ARES_SOCKET_BAD : watcher->fd);
            if (!watcher->gone)
                await(watcher, which);
        });
}

void LookupService::process(ares_socket_t readFd, ares_socket_t writeFd)
{
    if (channel == nullptr)
        return;
    ares_process_fd(channel, readFd, writeFd);
    scheduleTimeout();
}

void LookupService::scheduleTimeout()
{
    if (channel == nullptr)
        return;
    timeval next{};
    if (ares_timeout(channel, nullptr, &next) == nullptr)
        return; // nothing pending; a wait still armed fires once for nothing
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(next.tv_sec) +
                     std::chrono::microseconds(next.tv_usec);
    // A wait already armed for no later than that does: moving it would cost
    // a cancelled wait per event, and every event re-reads the timeouts.
    if (timerArmed && timer.expiry() <= due)
        return;
    timerArmed = true;
    timer.expires_at(due);
    timer.async_wait([this](const error_code& ec) {
        if (ec == asio::error::operation_aborted)
            return; // moved earlier: the newer wait is armed
        timerArmed = false;
        process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
}

void LookupService::shutdown()
{
    if (channel != nullptr)
    {
        // Ends every pending query with ARES_EDESTRUCTION, which drops its
        // handler, and lets go of every socket through onSocketState.
        ares_channel destroyed = channel;
        channel = nullptr;
        channelError = asio::error::shut_down;
        ares_destroy(destroyed);
    }
    for (auto& [fd, watcher] : watchers)
    {
        watcher->gone = true;
        watcher->descriptor.release();
    }
    watchers.clear();
    timer.cancel();
}
