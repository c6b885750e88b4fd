/*
 * Runs connection attempts over a list of addresses and reports one outcome through the handler.
 * startNext() opens an attempt and, when raced, arms the timer that opens the next; attemptEnded()
 * takes the winner, moves on after a failure or reports the last error. The deadline, a win and
 * the final failure all go through finish(), which stops everything else before calling the
 * handler. Completions may still arrive after that, so they check the shared `finished` and
 * `ended` marks first.
 */
#include "net/ConnectRace.hpp"

#include <boost/asio/post.hpp>

#include <utility>

// With v6 addresses A, B, C and one v4 address X, the order becomes A, X, B, C: once a family runs
// out, the other simply continues.
std::vector<tcp::endpoint> ConnectRace::interleave(std::vector<tcp::endpoint> addresses)
{
    if (addresses.empty())
        return addresses;
    const bool firstV6 = addresses.front().address().is_v6();
    std::vector<tcp::endpoint> first;
    std::vector<tcp::endpoint> second;
    for (auto& address : addresses)
        (address.address().is_v6() == firstV6 ? first : second).push_back(std::move(address));
    std::vector<tcp::endpoint> ordered;
    ordered.reserve(first.size() + second.size());
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i)
    {
        if (i < first.size())
            ordered.push_back(first[i]);
        if (i < second.size())
            ordered.push_back(second[i]);
    }
    return ordered;
}

ConnectRace::ConnectRace(tcp::socket& winner, std::vector<tcp::endpoint> addressesIn, bool raced,
                         std::chrono::milliseconds limit)
    : winner(winner),
      addresses(raced ? interleave(std::move(addressesIn)) : std::move(addressesIn)),
      raced(raced),
      limit(limit),
      nextAttempt(winner.get_executor()),
      deadline(winner.get_executor())
{
    attempts.reserve(addresses.size());
    ended.reserve(addresses.size());
}

void ConnectRace::start(Handler handlerIn)
{
    handler = std::move(handlerIn);
    if (addresses.empty())
    {
        finished = true;
        return asio::post(winner.get_executor(), [self = shared_from_this()] {
            self->handler(asio::error::not_found, {});
        });
    }
    if (limit.count() != 0)
    {
        // Set once for the whole race, and not restarted by later attempts.
        deadline.expires_after(limit);
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && !self->finished)
                self->finish(asio::error::timed_out, {});
        });
    }
    startNext();
}

void ConnectRace::cancel()
{
    // Set before anything is closed, so that completions already queued, or aborted by the
    // closing, find the race over and do nothing.
    finished = true;
    error_code ignored;
    for (auto& attempt : attempts)
        attempt.close(ignored);
    nextAttempt.cancel();
    deadline.cancel();
}

void ConnectRace::startNext()
{
    // Raced against silent addresses, attempts start at 0, 250, 500 ms and so on; the ninth, at
    // 2000 ms, finds 8 - 0 in flight and gives up index 0. Abandoning raises `failed`, which makes
    // the room.
    if (attempts.size() - failed == maxAttemptsInFlight)
        abandonOldest();
    const std::size_t index = attempts.size();
    ended.push_back(false);
    auto& socket = attempts.emplace_back(winner.get_executor());
    socket.async_connect(addresses[index], [self = shared_from_this(), index](const error_code& ec) {
        self->attemptEnded(index, ec);
    });
    if (!raced || attempts.size() == addresses.size())
        return;
    nextAttempt.expires_after(attemptDelay);
    // If this wait took number 3 and a failure has since raised the count to 4, its late
    // completion no longer matches and starts nothing.
    nextAttempt.async_wait([self = shared_from_this(), arming = ++armed](const error_code& ec) {
        if (!ec && !self->finished && arming == self->armed)
            self->startNext();
    });
}

void ConnectRace::abandonOldest()
{
    // The oldest has waited longest without an answer, a whole delay for
    // each attempt in flight: the least likely of them to connect.
    for (std::size_t index = 0; index < attempts.size(); ++index)
        if (!ended[index])
        {
            // Marked before closing, so the aborted connect is ignored in attemptEnded() and
            // neither counted twice nor kept as the last error.
            ended[index] = true;
            ++failed;
            error_code ignored;
            attempts[index].close(ignored);
            return;
        }
}

void ConnectRace::attemptEnded(std::size_t index, const error_code& ec)
{
    if (finished || ended[index])
        return; // abandoned: its place went to a later attempt already
    if (!ec)
    {
        // The socket must be moved out before finish(), whose cancel() closes all that remain in
        // the list.
        winner = std::move(attempts[index]);
        return finish({}, addresses[index]);
    }
    ended[index] = true;
    lastError = ec;
    ++failed;
    if (attempts.size() < addresses.size())
    {
        // Failed (raced: before its delay was up): the next one starts now.
        ++armed;
        nextAttempt.cancel();
        return startNext();
    }
    // Earlier attempts may still be waiting when the last address fails; the race then goes on
    // until they end too.
    if (failed == attempts.size())
        finish(lastError, {});
}

void ConnectRace::finish(const error_code& ec, const tcp::endpoint& endpoint)
{
    cancel();
    // The handler may drop the last reference to the race.
    auto self = shared_from_this();
    // Moved out so that what the handler captured is released when this returns, even while
    // aborted operations still hold the race.
    Handler done = std::move(handler);
    done(ec, endpoint);
}
