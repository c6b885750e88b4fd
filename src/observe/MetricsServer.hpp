#pragma once

#include "common/Net.hpp"
#include "net/Listener.hpp"

#include <boost/asio/ip/address.hpp>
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
/// head that is malformed or longer than maxRequestHead.
///
/// A silent or slow client cannot keep a scrape from being served: it has
/// headDeadline to send its whole request head and requestDeadline for all of
/// the connection; one peer (an IPv4 address, or an IPv6 /64) holds at most
/// maxOpenPerAddress places; and when the places are all taken (maxOpenScrapes
/// in all, or the peer's share), a new connection takes the place of the
/// oldest one that is not writing its response (still waiting for its head,
/// or answered and waiting for its client's close). Only when every place is
/// busy writing is a new connection closed at once.
///
/// The event loop also carries relays, so scrapes must cost it little
/// however many scrapers come: a rendered text serves every scrape within
/// renderReuse of its render (render() runs at most a few times a second, and
/// a scrape may show figures up to renderReuse old), and at most
/// maxAcceptsPerWindow connections are accepted per acceptWindow; the rest
/// wait in the listen queue. That bounds what scrapes take of the loop to a
/// small share (1-2 % here, with 64 clients scraping as fast as they can),
/// whatever the scrapers do; a flood of connections delays a scrape (by
/// about its queued connections / 250 s) but cannot keep it out.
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
    /// Time a connection is given to send its whole request head.
    static constexpr std::chrono::seconds headDeadline{2};
    /// Time a connection is given, from its accept to its close.
    static constexpr std::chrono::seconds requestDeadline{5};
    /// Connections open at once.
    static constexpr std::size_t maxOpenScrapes = 64;
    /// Connections open at once from one peer (see peerGroup()).
    static constexpr std::size_t maxOpenPerAddress = 8;
    /// Age up to which a rendered text is sent again instead of rendering anew.
    static constexpr std::chrono::milliseconds renderReuse{200};
    /// Connections accepted at most per acceptWindow (250 a second): far
    /// more than scrapers need, far less than would crowd out relays.
    static constexpr std::size_t maxAcceptsPerWindow = 25;
    /// The span over which maxAcceptsPerWindow is counted.
    static constexpr std::chrono::milliseconds acceptWindow{100};

    /// The peer as maxOpenPerAddress counts it: an IPv4 address as it is
    /// (an IPv4-mapped IPv6 address as the IPv4 address it maps), an IPv6
    /// address as its /64 (the rest zero), since one host commonly has a
    /// whole /64 to pick from.
    static asio::ip::address peerGroup(const asio::ip::address& address);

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
    /// Arms the next accept, or arms it for later when this window's
    /// accepts are spent or it cannot be done now.
    void armAccept() noexcept;
    /// Accepts again after a pause, when accepting failed.
    void retryLater() noexcept;
    /// Arms the accept at `when`.
    void acceptAt(std::chrono::steady_clock::time_point when) noexcept;

    /// Its pause wakes the accept after a failure or when the window's
    /// accepts are spent.
    Listener listener;
    std::chrono::steady_clock::time_point windowStart;
    std::size_t acceptedInWindow = 0;
    /// Shared with every connection, so that a connection never outlives
    /// what it refers to.
    std::shared_ptr<Scrapes> scrapes;
};
