#pragma once

// Connecting to a destination that has several addresses: the attempts are
// raced, as RFC 8305 ("Happy Eyeballs") asks, so that a family or an
// address that never answers costs a quarter of a second, not the operating
// system's two minutes of retries.

#include "common/Net.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

/// One race of connection attempts. Raced, the addresses are tried in turn,
/// the two families alternating (the first address's family first); each
/// next attempt starts `attemptDelay` after the one before it, or at once
/// when that one failed sooner; with `maxAttemptsInFlight` attempts waiting
/// for an answer, the oldest of them is given up to make room for the next,
/// so one destination with many silent addresses holds few sockets. The
/// first attempt that connects wins: its
/// socket becomes the winner's, every other attempt is closed. Not raced,
/// they are tried one after the other in their order, each once the one
/// before has failed, as Asio's connect over a list does. Either way, with
/// a limit the whole ends with "timed out" when it passes, and when every
/// attempt has failed it ends with the last one's error.
///
/// Every pending operation holds a reference to the race; the handler runs
/// once, on the socket's event loop, never inside start(). cancel() ends
/// the race without calling the handler.
class ConnectRace : public std::enable_shared_from_this<ConnectRace>
{
public:
    using Handler = std::function<void(const error_code&, const tcp::endpoint&)>;

    /// The delay between the start of one attempt and the next (RFC 8305's
    /// recommended Connection Attempt Delay).
    static constexpr std::chrono::milliseconds attemptDelay{250};
    /// Attempts waiting for an answer at once, at most: the oldest of them
    /// has waited two seconds, far beyond any usual round trip, when it is
    /// given up for the next address.
    static constexpr std::size_t maxAttemptsInFlight = 8;

    /// The addresses in the order they are tried: families alternating,
    /// starting with the first address's, each family in its own order.
    static std::vector<tcp::endpoint> interleave(std::vector<tcp::endpoint> addresses);

    /// `winner` receives the connected socket; `limit` zero: no limit but
    /// the attempts' own.
    ConnectRace(tcp::socket& winner, std::vector<tcp::endpoint> addresses, bool raced,
                std::chrono::milliseconds limit);

    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    /// Starts the first attempt. With no address the handler gets "element
    /// not found" (on the event loop), as Asio's connect says it.
    void start(Handler handler);
    /// Ends the race: every attempt and timer closed, no handler call.
    void cancel();
    /// Attempts started and not yet ended.
    std::size_t inFlight() const { return attempts.size() - failed; }

private:
    void startNext();
    /// Closes the oldest attempt still waiting, which then counts as failed.
    void abandonOldest();
    void attemptEnded(std::size_t index, const error_code& ec);
    void finish(const error_code& ec, const tcp::endpoint& endpoint);

    tcp::socket& winner;
    const std::vector<tcp::endpoint> addresses;
    const bool raced;
    const std::chrono::milliseconds limit;
    /// One socket per attempt started; reserved at once, so that a socket
    /// with an operation pending never moves.
    std::vector<tcp::socket> attempts;
    /// Which attempts have ended (failed, or abandoned), and how many.
    std::vector<bool> ended;
    std::size_t failed = 0;
    error_code lastError;
    asio::steady_timer nextAttempt;
    /// Which arming of `nextAttempt` a wait belongs to: a wait that had
    /// completed before a re-arm cancelled it must not start an attempt.
    unsigned armed = 0;
    asio::steady_timer deadline;
    Handler handler;
    bool finished = false;
};
