#pragma once

#include "common/Net.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

class Metrics;

/// A small HTTP/1.1 server on the event loop that answers Prometheus scrapes.
///
/// `GET /metrics` (with or without a query string) returns Metrics::render();
/// `GET /` a line that points there. Every connection gets one response and
/// is closed: 404 for another path, 405 for another method, 400 for a request
/// head that is malformed or longer than maxRequestHead. A connection has
/// requestDeadline for all of it, so a slow or silent client is closed then
/// and holds nothing else; beyond maxOpenScrapes at once, new connections
/// are closed at once.
///
/// Each connection owns itself through its pending handlers, as the proxy's
/// sessions do; the server keeps only weak references to close them. Use it
/// from the event loop's thread (or while the loop is not running). The
/// metrics must outlive the event loop's handlers.
class MetricsServer
{
public:
    /// Longest request head (request line and header fields, with the blank
    /// line that ends them) that is read.
    static constexpr std::size_t maxRequestHead = 8 * 1024;
    /// Time a connection is given, from its accept to its close.
    static constexpr std::chrono::seconds requestDeadline{5};
    /// Scrapes served at once.
    static constexpr std::size_t maxOpenScrapes = 64;

    /// Opens, binds and listens on the endpoint and arms the first accept.
    /// Throws StartupError ("metrics listen: <reason>") when that fails.
    MetricsServer(asio::io_context& loop, const tcp::endpoint& endpoint, const Metrics& metrics);
    /// Closes the listener and every open scrape.
    ~MetricsServer();

    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    /// The endpoint actually bound (its port when port 0 was asked for).
    tcp::endpoint localEndpoint() const;

    /// Stops accepting and closes open scrapes.
    void close();

private:
    struct Scrapes;

    void doAccept();
    void onAccept(const error_code& ec, tcp::socket socket);
    /// Arms the next accept, or retries later when that cannot be done now.
    void armAccept() noexcept;
    /// Accepts again after a pause, when accepting failed.
    void retryLater() noexcept;

    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    /// Shared with every connection, so that a connection never outlives
    /// what it refers to.
    std::shared_ptr<Scrapes> scrapes;
};
