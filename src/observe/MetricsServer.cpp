#include "observe/MetricsServer.hpp"

#include "common/ClientKey.hpp"
#include "common/StartupError.hpp"
#include "observe/Metrics.hpp"
#include "observe/MetricsRequest.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <list>
#include <string>
#include <string_view>

namespace
{
/// Most bytes read and dropped after the response, while the client closes.
constexpr std::size_t maxDrained = 64 * 1024;

constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// A whole response: status line, the header fields every response has, body.
std::string response(std::string_view status, std::string_view contentType, std::string_view body,
                     std::string_view extraHeader = {})
{
    std::string text;
    text.reserve(160 + body.size());
    text += "HTTP/1.1 ";
    text += status;
    text += "\r\nContent-Type: ";
    text += contentType;
    text += "\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\nConnection: close\r\n";
    text += extraHeader;
    text += "\r\n";
    text += body;
    return text;
}

std::string plainResponse(std::string_view status, std::string_view body, std::string_view extraHeader = {})
{
    return response(status, "text/plain; charset=utf-8", body, extraHeader);
}
} // namespace

/// What the server and its connections share: the metrics, the last text
/// rendered, and the open connections (weakly), each of which takes itself
/// out when it goes.
struct MetricsServer::Scrapes
{
    class Connection;

    /// An open connection and the peer it counts against.
    struct Place
    {
        std::weak_ptr<Connection> connection;
        asio::ip::address peer;
    };

    explicit Scrapes(const Metrics& metrics)
        : metrics(metrics)
    {
    }

    /// The whole response to GET /metrics: rendered anew only when the last
    /// one is renderReuse old, so scrapers that come in a crowd share one.
    const std::string& metricsResponse()
    {
        const auto now = std::chrono::steady_clock::now();
        if (!rendered || now - renderedAt >= renderReuse)
        {
            lastMetricsResponse = response("200 OK", metricsContentType, metrics.render());
            renderedAt = now;
            rendered = true;
        }
        return lastMetricsResponse;
    }

    /// Makes room for one more connection where `limit` are allowed: among
    /// the places of `peer` or, with none, among all. When they are all
    /// taken, the oldest one not writing its response gives up its place;
    /// false when every one of them is writing.
    bool makeRoom(const asio::ip::address* peer, std::size_t limit);

    const Metrics& metrics;
    /// In the order of their accept, the oldest first.
    std::list<Place> open;
    /// Set by close(): the server's own handlers then leave it alone, as it
    /// may be gone by the time they run.
    bool closed = false;
    std::string lastMetricsResponse;
    std::chrono::steady_clock::time_point renderedAt;
    bool rendered = false;
};

/// One scrape: reads the request head, writes one response, closes.
class MetricsServer::Scrapes::Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(tcp::socket socket, std::shared_ptr<Scrapes> scrapes)
        : socket(std::move(socket)),
          deadline(this->socket.get_executor()),
          scrapes(std::move(scrapes))
    {
    }

    ~Connection() { leave(); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Registers with the server (counted against `peer`) and starts the
    /// head's deadline and the read.
    void start(const asio::ip::address& peer)
    {
        place = scrapes->open.insert(scrapes->open.end(), Place{weak_from_this(), peer});
        registered = true;
        acceptedAt = std::chrono::steady_clock::now();
        deadline.expires_after(headDeadline);
        deadline.async_wait([self = shared_from_this()](const error_code& ec) { self->onDeadline(ec); });
        asio::async_read_until(socket, asio::dynamic_buffer(head, maxRequestHead), "\r\n\r\n",
                               [self = shared_from_this()](const error_code& ec, std::size_t size) {
                                   self->onHead(ec, size);
                               });
    }

    /// Closes the socket and drops the deadline: every pending handler ends
    /// and, with the last of them, the connection.
    void stop() noexcept
    {
        stopped = true;
        error_code ignored;
        socket.close(ignored);
        try
        {
            deadline.cancel();
        }
        catch (...)
        {
            // The deadline's handler then runs when it expires, and stops
            // nothing further: the socket is already closed.
        }
    }

    /// Gives up the connection's place now, before its handlers have ended.
    void leave() noexcept
    {
        if (!registered)
            return;
        scrapes->open.erase(place);
        registered = false;
    }

    /// Writing its response: the one time a connection keeps its place
    /// against a newcomer, since giving it up would waste a render.
    bool writing() const { return stage == Stage::writing; }

private:
    enum class Stage
    {
        readingHead,
        writing,
        draining
    };

    void onDeadline(const error_code& ec) noexcept
    {
        if (ec || stopped)
            return;
        const auto end = acceptedAt + requestDeadline;
        if (stage == Stage::readingHead || std::chrono::steady_clock::now() >= end)
            return stop();
        // The head came in time: the rest of the connection's time is left.
        try
        {
            deadline.expires_at(end);
            deadline.async_wait([self = shared_from_this()](const error_code& ec) { self->onDeadline(ec); });
        }
        catch (...)
        {
            stop();
        }
    }

    void onHead(const error_code& ec, std::size_t size) noexcept
    {
        try
        {
            if (ec == asio::error::not_found)
                return respond(plainResponse("400 Bad Request", "Request head too long.\n"));
            if (ec)
            {
                // The client closed (or the deadline did) before the head
                // was whole: a half-sent head is answered, silence is not.
                if (ec == asio::error::eof && !head.empty())
                    return respond(plainResponse("400 Bad Request", "Incomplete request.\n"));
                return stop();
            }
            respond(answer(std::string_view(head).substr(0, size)));
        }
        catch (...)
        {
            stop();
        }
    }

    /// The response to a whole request head (ending in the blank line).
    std::string answer(std::string_view request) const
    {
        switch (MetricsRequest::classify(request))
        {
        case MetricsRequest::Kind::metrics:
            return scrapes->metricsResponse();
        case MetricsRequest::Kind::index:
            return plainResponse("200 OK", "tlsocks metrics: GET /metrics\n");
        case MetricsRequest::Kind::notFound:
            return plainResponse("404 Not Found", "Not found; the metrics are at /metrics.\n");
        case MetricsRequest::Kind::methodNotAllowed:
            return plainResponse("405 Method Not Allowed", "Only GET is served.\n", "Allow: GET\r\n");
        case MetricsRequest::Kind::malformedLine:
            return plainResponse("400 Bad Request", "Malformed request line.\n");
        case MetricsRequest::Kind::malformed:
            break;
        }
        return plainResponse("400 Bad Request", "Malformed request.\n");
    }

    void respond(std::string text)
    {
        reply = std::move(text);
        stage = Stage::writing;
        asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->onWritten(ec);
        });
    }

    void onWritten(const error_code& ec) noexcept
    {
        stage = Stage::draining;
        if (ec)
            return stop();
        // Closing with unread request bytes would reset the connection and
        // could cost the client the response: say we are done sending, then
        // read until the client closes (within the deadline).
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain() noexcept
    {
        try
        {
            socket.async_read_some(asio::buffer(discard),
                                   [self = shared_from_this()](const error_code& ec, std::size_t size) {
                                       self->drained += size;
                                       if (ec || self->drained > maxDrained)
                                           return self->stop();
                                       self->drain();
                                   });
        }
        catch (...)
        {
            stop();
        }
    }

    tcp::socket socket;
    asio::steady_timer deadline;
    std::shared_ptr<Scrapes> scrapes;
    std::list<Place>::iterator place;
    bool registered = false;
    bool stopped = false;
    Stage stage = Stage::readingHead;
    std::chrono::steady_clock::time_point acceptedAt;
    std::string head;
    std::string reply;
    std::array<char, 1024> discard{};
    std::size_t drained = 0;
};

bool MetricsServer::Scrapes::makeRoom(const asio::ip::address* peer, std::size_t limit)
{
    std::size_t taken = 0;
    std::shared_ptr<Connection> oldest;
    for (const Place& p : open)
    {
        if (peer != nullptr && p.peer != *peer)
            continue;
        ++taken;
        if (!oldest)
        {
            auto connection = p.connection.lock();
            if (connection && !connection->writing())
                oldest = std::move(connection);
        }
    }
    if (taken < limit)
        return true;
    if (!oldest)
        return false;
    // A connection still waiting for its head, or answered and waiting for
    // its client's close: neither loses what a newcomer gains. The place is
    // free at once; the connection ends when its handlers have run.
    oldest->stop();
    oldest->leave();
    return true;
}

asio::ip::address MetricsServer::peerGroup(const asio::ip::address& address)
{
    return clientKey(address);
}

MetricsServer::MetricsServer(asio::io_context& loop, const tcp::endpoint& endpoint, const Metrics& metrics)
    : listener(loop, endpoint, asio::socket_base::max_listen_connections, "metrics listen"),
      scrapes(std::make_shared<Scrapes>(metrics))
{
    doAccept();
}

MetricsServer::~MetricsServer()
{
    close();
}

tcp::endpoint MetricsServer::localEndpoint() const
{
    return listener.localEndpoint();
}

void MetricsServer::close()
{
    scrapes->closed = true;
    listener.close();
    // Stopping a connection does not end it here (its handlers still hold
    // it), so the list does not change under the loop.
    for (const auto& place : scrapes->open)
        if (auto connection = place.connection.lock())
            connection->stop();
}

void MetricsServer::doAccept()
{
    // The handlers touch the server only while it is open: after close()
    // (which its destructor calls) one may still run, the server gone.
    listener.accept([this, shared = scrapes](const error_code& ec, tcp::socket socket) {
        if (shared->closed)
            return;
        onAccept(ec, std::move(socket));
    });
}

void MetricsServer::onAccept(const error_code& ec, tcp::socket socket)
{
    if (ec)
        return retryLater();
    ++acceptedInWindow;
    try
    {
        // A peer that is gone already (or has no address) gets nothing.
        error_code peerError;
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        const asio::ip::address group = peerGroup(peer.address());
        if (!peerError && scrapes->makeRoom(&group, maxOpenPerAddress) && scrapes->makeRoom(nullptr, maxOpenScrapes))
            std::make_shared<Scrapes::Connection>(std::move(socket), scrapes)->start(group);
        else
        {
            error_code ignored;
            socket.close(ignored);
        }
    }
    catch (...)
    {
        // Out of memory for this connection: it is closed with the socket.
    }
    armAccept();
}

void MetricsServer::armAccept() noexcept
{
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart >= acceptWindow)
    {
        windowStart = now;
        acceptedInWindow = 0;
    }
    if (acceptedInWindow >= maxAcceptsPerWindow)
        return acceptAt(windowStart + acceptWindow);
    try
    {
        doAccept();
    }
    catch (...)
    {
        retryLater();
    }
}

void MetricsServer::retryLater() noexcept
{
    acceptAt(std::chrono::steady_clock::now() + Listener::retryDelay);
}

void MetricsServer::acceptAt(std::chrono::steady_clock::time_point when) noexcept
{
    try
    {
        listener.pauseUntil(when, [this, shared = scrapes] {
            if (!shared->closed)
                armAccept();
        });
    }
    catch (...)
    {
        // Nothing can be armed now: the server stops accepting.
    }
}
