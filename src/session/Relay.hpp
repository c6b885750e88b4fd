#pragma once

#include "common/Net.hpp"
#include "common/Trace.hpp"
#include "net/StreamAttempt.hpp"
#include "observe/SessionReport.hpp"
#include "session/BufferPool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

/// What the relay needs of each stream it joins. Besides these it calls
/// `async_wait(wait, handler(ec))`,
/// `async_resume_write(source, accepted, wait, handler(ec, n))` (n: bytes
/// of the whole write) and `async_shutdown_send(handler(ec))`, whose
/// handlers never run inside the call, and `get_executor()`. The TLS stream
/// and the plain TCP one provide them.
template <typename S>
concept RelayStream = requires(S& s, asio::mutable_buffer in, asio::const_buffer out, std::size_t& accepted) {
    { s.readNow(in) } -> std::same_as<StreamAttempt>;
    { s.writeNow(out, accepted) } -> std::same_as<StreamAttempt>;
    { s.is_open() } -> std::convertible_to<bool>;
    s.close();
};

/// What a relay tells the session it belongs to.
class RelayOwner
{
public:
    /// A direction failed with `ec`; `cause` is the side whose connection
    /// failed. The owner ends the session: both connections close, which
    /// ends the other direction too.
    virtual void relayFailed(Outcome cause, const error_code& ec) = 0;
    /// With half-close: the side `cause` ended its stream; the relay goes on
    /// the other way.
    virtual void relayStreamEnded(Outcome cause) = 0;

protected:
    ~RelayOwner() = default;
};

/// Bytes both ways between a client and a destination, until both ways end.
///
/// Each direction reads a chunk and writes it all before it reads again, so
/// a side that does not take its bytes holds the other back instead of
/// filling memory: a direction holds one buffer and no more. Chunks that
/// are there already are relayed one after another without a turn of the
/// event loop (and its poll) between them; after `chunksPerTurn` the loop
/// gets its turn for other sessions. The write goes out of the read buffer
/// itself: the next read into it starts only once the write has completed.
/// A direction takes its buffer from the thread's pool when its source is
/// ready and gives it back when the source has nothing more: a quiet
/// session holds no buffer at all.
///
/// Every pending operation holds the reference the relay was started with,
/// so the session lives as long as its relay does.
template <RelayStream Client, RelayStream Destination>
class Relay
{
public:
    /// Size of each relay buffer unless the settings say otherwise.
    static constexpr std::size_t defaultBufferSize = 8192;
    /// Chunks a direction relays in one go, while its sockets are ready,
    /// before the event loop gets its turn again.
    static constexpr int chunksPerTurn = 16;

    struct Settings
    {
        /// Pass an end of stream on as a shutdown of sending toward the other
        /// side, and end only once both directions have ended.
        bool halfClose = false;
        /// Note when each chunk arrives, for an idle limit.
        bool stampActivity = false;
        /// Bytes each direction reads and writes at a time.
        std::size_t bufferSize = defaultBufferSize;
    };

    Relay(Client& client, Destination& destination, RelayOwner& owner, Settings settings)
        : forward{client, destination, Outcome::closedByClient, Outcome::closedByDestination},
          backward{destination, client, Outcome::closedByDestination, Outcome::closedByClient},
          owner(owner),
          settings(settings)
    {
    }

    ~Relay()
    {
        BufferPool::giveBack(std::move(forward.buffer), settings.bufferSize);
        BufferPool::giveBack(std::move(backward.buffer), settings.bufferSize);
    }

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    /// Starts both directions; `hold` keeps their owner alive while any of
    /// their operations is pending.
    void start(const std::shared_ptr<void>& hold)
    {
        lastActivity = std::chrono::steady_clock::now();
        pump(forward, hold);
        pump(backward, hold);
    }

    /// Bytes each direction reads and writes at a time.
    std::size_t bufferSize() const { return settings.bufferSize; }
    /// Directions that hold a buffer now: 0 once neither has bytes to relay.
    int buffersHeld() const { return (forward.buffer ? 1 : 0) + (backward.buffer ? 1 : 0); }
    /// Bytes relayed client to destination, and destination to client.
    std::uint64_t up() const { return forward.bytes; }
    std::uint64_t down() const { return backward.bytes; }
    /// With `stampActivity`: when a chunk last arrived either way.
    std::chrono::steady_clock::time_point lastActive() const { return lastActivity; }

private:
    template <typename From, typename To>
    struct Direction
    {
        Direction(From& from, To& to, Outcome fromEnded, Outcome toFailed)
            : from(from), to(to), fromEnded(fromEnded), toFailed(toFailed)
        {
        }

        From& from;
        To& to;
        /// The outcome when reading from `from` ends, and when writing to `to` fails.
        Outcome fromEnded;
        Outcome toFailed;
        std::uint64_t bytes = 0;
        bool ended = false;
        /// While bytes flow: the buffer they pass through.
        BufferPool::Buffer buffer;
    };

    /// Reads and writes one direction's chunks while its streams are ready.
    using Hold = std::shared_ptr<void>;

    template <typename D>
    void pump(D& d, const Hold& hold)
    {
        // The other direction may have closed both connections since this
        // one was set to go on: it ends as a read of its own would have
        // ended then.
        if (!forward.from.is_open() || !forward.to.is_open())
            return (void)relayed(d, asio::error::operation_aborted, 0, hold);
        for (int chunk = 0; chunk != chunksPerTurn; ++chunk)
        {
            if (!d.buffer)
                d.buffer = BufferPool::take(settings.bufferSize);
            const StreamAttempt read = d.from.readNow(asio::buffer(d.buffer.get(), settings.bufferSize));
            if (read.wait != StreamWait::none)
            {
                BufferPool::giveBack(std::move(d.buffer), settings.bufferSize);
                return d.from.async_wait(read.wait, [this, &d, hold](const error_code& ec) {
                    if (ec)
                        return (void)relayed(d, ec, 0, hold);
                    pump(d, hold);
                });
            }
            if (!relayed(d, read.ec, read.bytes, hold))
                return;
        }
        asio::post(d.from.get_executor(), [this, &d, hold] { pump(d, hold); });
    }

    /// A read came to this: writes the chunk. True when it is written
    /// already and the next read may follow at once; false when the
    /// direction has ended or goes on from the write's completion.
    template <typename D>
    bool relayed(D& d, const error_code& ec, std::size_t size, const Hold& hold)
    {
        if (ec) // the direction reads no more: a half-closed session may go on long without it
            BufferPool::giveBack(std::move(d.buffer), settings.bufferSize);
        if (ec && settings.halfClose && (ec == asio::error::eof || ec == ssl::error::stream_truncated))
            return endStream(d, ec, hold), false;
        if (ec)
            return owner.relayFailed(d.fromEnded, ec), false;
        if (settings.stampActivity)
            lastActivity = std::chrono::steady_clock::now();
        std::size_t accepted = 0;
        const asio::const_buffer chunk(d.buffer.get(), size);
        const StreamAttempt write = d.to.writeNow(chunk, accepted);
        if (write.wait == StreamWait::none)
        {
            if (write.ec)
                return owner.relayFailed(d.toFailed, write.ec), false;
            d.bytes += write.bytes;
            return true;
        }
        d.to.async_resume_write(chunk, accepted, write.wait,
                                [this, &d, hold](const error_code& ec, std::size_t written) {
                                    d.bytes += written;
                                    if (ec)
                                        return owner.relayFailed(d.toFailed, ec);
                                    pump(d, hold);
                                });
        return false;
    }

    /// With half-close: `d`'s source ended its stream. The line says how,
    /// the other side is told by a shutdown of sending, and once both ways
    /// have ended both connections close.
    template <typename D>
    void endStream(D& d, const error_code& ec, const Hold& hold)
    {
        owner.relayStreamEnded(d.fromEnded);
        traceLine(ec.message());
        d.to.async_shutdown_send([this, &d, hold](const error_code& ec) {
            if (ec)
                return owner.relayFailed(d.toFailed, ec);
            d.ended = true;
            if (!forward.ended || !backward.ended)
                return; // the other direction goes on and keeps the session
            forward.to.close();
            forward.from.close();
        });
    }

    Direction<Client, Destination> forward;
    Direction<Destination, Client> backward;
    RelayOwner& owner;
    const Settings settings;
    std::chrono::steady_clock::time_point lastActivity;
};
