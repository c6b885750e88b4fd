#include "observe/MetricsServer.hpp"

#include "common/StartupError.hpp"
#include "observe/Metrics.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <list>
#include <string>
#include <string_view>

namespace
{
/// Pause before accepting again after an accept failed (out of descriptors,
/// typically): accepting again at once would spin the event loop.
constexpr std::chrono::milliseconds acceptRetryDelay{100};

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

/// A field name's characters (an HTTP token).
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

/// A request target in origin form: '/' and then visible characters.
bool isOriginForm(std::string_view target)
{
    if (target.empty() || target.front() != '/')
        return false;
    for (char c : target)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

/// Header field lines ("name: value", each ending in CRLF): their names are
/// tokens and their values hold no control character but tab.
bool wellFormedFields(std::string_view fields)
{
    while (!fields.empty())
    {
        const std::size_t end = fields.find("\r\n");
        if (end == std::string_view::npos)
            return false;
        const std::string_view line = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return false;
        for (char c : line.substr(colon + 1))
        {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return false;
        }
    }
    return true;
}
} // namespace

/// What the server and its connections share: the metrics and the open
/// connections (weakly), each of which takes itself out when it goes.
struct MetricsServer::Scrapes
{
    class Connection;

    explicit Scrapes(const Metrics& metrics)
        : metrics(metrics)
    {
    }

    const Metrics& metrics;
    std::list<std::weak_ptr<Connection>> open;
    /// Set by close(): the server's own handlers then leave it alone, as it
    /// may be gone by the time they run.
    bool closed = false;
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

    ~Connection()
    {
        if (registered)
            scrapes->open.erase(place);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Registers with the server and starts the deadline and the read.
    void start()
    {
        place = scrapes->open.insert(scrapes->open.end(), weak_from_this());
        registered = true;
        deadline.expires_after(requestDeadline);
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec)
                self->stop();
        });
        asio::async_read_until(socket, asio::dynamic_buffer(head, maxRequestHead), "\r\n\r\n",
                               [self = shared_from_this()](const error_code& ec, std::size_t size) {
                                   self->onHead(ec, size);
                               });
    }

    /// Closes the socket and drops the deadline: every pending handler ends
    /// and, with the last of them, the connection.
    void stop() noexcept
    {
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

private:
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
        const std::size_t lineEnd = request.find("\r\n");
        const std::string_view line = request.substr(0, lineEnd);
        // Request line: method, target and version, one blank between each.
        const std::size_t firstBlank = line.find(' ');
        const std::size_t secondBlank =
            firstBlank == std::string_view::npos ? std::string_view::npos : line.find(' ', firstBlank + 1);
        if (secondBlank == std::string_view::npos)
            return plainResponse("400 Bad Request", "Malformed request line.\n");
        const std::string_view method = line.substr(0, firstBlank);
        const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
        const std::string_view version = line.substr(secondBlank + 1);
        // The header field lines, each with its CRLF, without the blank line.
        const std::string_view fields = request.substr(lineEnd + 2, request.size() - lineEnd - 4);
        if (!isToken(method) || !isOriginForm(target) || (version != "HTTP/1.1" && version != "HTTP/1.0") ||
            !wellFormedFields(fields))
            return plainResponse("400 Bad Request", "Malformed request.\n");
        if (method != "GET")
            return plainResponse("405 Method Not Allowed", "Only GET is served.\n", "Allow: GET\r\n");
        const std::string_view path = target.substr(0, target.find('?'));
        if (path == "/metrics")
            return response("200 OK", metricsContentType, scrapes->metrics.render());
        if (path == "/")
            return plainResponse("200 OK", "tlsocks metrics: GET /metrics\n");
        return plainResponse("404 Not Found", "Not found; the metrics are at /metrics.\n");
    }

    void respond(std::string text)
    {
        reply = std::move(text);
        asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->onWritten(ec);
        });
    }

    void onWritten(const error_code& ec) noexcept
    {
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
    std::list<std::weak_ptr<Connection>>::iterator place;
    bool registered = false;
    std::string head;
    std::string reply;
    std::array<char, 1024> discard{};
    std::size_t drained = 0;
};

MetricsServer::MetricsServer(asio::io_context& loop, const tcp::endpoint& endpoint, const Metrics& metrics)
    : acceptor(loop),
      retryTimer(loop),
      scrapes(std::make_shared<Scrapes>(metrics))
{
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    throwIfFailed(ec, "metrics listen");
    doAccept();
}

MetricsServer::~MetricsServer()
{
    close();
}

tcp::endpoint MetricsServer::localEndpoint() const
{
    error_code ignored;
    return acceptor.local_endpoint(ignored);
}

void MetricsServer::close()
{
    scrapes->closed = true;
    error_code ignored;
    acceptor.close(ignored);
    try
    {
        retryTimer.cancel();
    }
    catch (...)
    {
        // Its handler then finds the server closed and does nothing.
    }
    // Stopping a connection does not end it here (its handlers still hold
    // it), so the list does not change under the loop.
    for (const auto& weak : scrapes->open)
        if (auto connection = weak.lock())
            connection->stop();
}

void MetricsServer::doAccept()
{
    // The handlers touch the server only while it is open: after close()
    // (which its destructor calls) one may still run, the server gone.
    acceptor.async_accept([this, shared = scrapes](const error_code& ec, tcp::socket socket) {
        if (shared->closed)
            return;
        onAccept(ec, std::move(socket));
    });
}

void MetricsServer::onAccept(const error_code& ec, tcp::socket socket)
{
    if (ec)
        return retryLater();
    try
    {
        if (scrapes->open.size() < maxOpenScrapes)
            std::make_shared<Scrapes::Connection>(std::move(socket), scrapes)->start();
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
    try
    {
        retryTimer.expires_after(acceptRetryDelay);
        retryTimer.async_wait([this, shared = scrapes](const error_code& ec) {
            if (!ec && !shared->closed)
                armAccept();
        });
    }
    catch (...)
    {
        // Nothing can be armed now: the server stops accepting.
    }
}
