#pragma once

#include "common/Net.hpp"
#include "net/StreamAttempt.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

/// TLS over one TCP connection: the server side of an accepted one, or
/// (for tlsocks-connect) the client side of one it opened.
///
/// OpenSSL reads and writes the socket itself (non-blocking); the event loop
/// is asked only to wait until the socket is readable or writable again. No
/// staging buffer sits between the socket and the TLS library for reading,
/// so a relayed chunk is copied once less.
///
/// Writing, OpenSSL is never told "try again": whatever the socket does not
/// take at once is kept in an output queue of the stream's own and sent when
/// the socket is writable. OpenSSL cannot resume a half-sent record when, in
/// between, a read has to send something of its own (the answer to a key
/// update the client asked for while it was reading slowly): with the queue
/// its records are always complete. A write completes only once the queue is
/// empty again, so it holds at most one write's records, and a read that
/// finds the queue past `readBacklogLimit` (a client that asks for answers
/// and reads none) waits for it to drain. An idle stream holds nothing but
/// OpenSSL's connection state: its record buffers and the queue are
/// released while empty.
///
/// The interface is the one the session needs from a TLS stream: a server
/// handshake, read-some and write-some (so `asio::async_read` and
/// `asio::async_write` work on it), attempts that never wait (`readNow`,
/// `writeNow`) for a relay that finds its sockets ready, and the TCP socket
/// beneath. One read and one write may be outstanding together, driven from
/// the one thread that runs the event loop. A completion never runs inside
/// the call that started the operation. Closing the socket beneath makes
/// every waiting operation complete with the operation-aborted error; no TLS
/// closure alert is ever sent.
///
/// Errors as the session reports them: "End of file" when the client sent
/// its closure alert, "stream truncated" when its TCP connection ended
/// without one, the operating system's text for socket errors and the TLS
/// library's reason text for TLS failures.
class TlsStream
{
public:
    using executor_type = asio::io_context::executor_type;
    /// The TCP socket beneath, bound to the event loop's own executor type.
    using lowest_layer_type = asio::basic_stream_socket<tcp, executor_type>;

    enum class Role
    {
        server,
        client, ///< the client side of a connection it opened
    };

    /// Makes the TLS state for one connection; throws system_error ("engine")
    /// when the TLS library cannot.
    TlsStream(asio::io_context& ioService, ssl::context& context, Role role = Role::server);
    ~TlsStream();

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket.get_executor(); }
    /// Bytes of TLS records waiting for the socket to take them.
    std::size_t queuedOutput() const noexcept { return output.size() - outputSent; }
    lowest_layer_type& lowest_layer() noexcept { return socket; }
    bool is_open() const noexcept { return socket.is_open(); }
    /// Closes the TCP socket beneath, with no TLS closure alert.
    void close() noexcept
    {
        error_code ignored;
        socket.close(ignored);
    }
    /// The TLS library's state of this connection, to set up a client's
    /// checks before the handshake and to ask about it afterwards.
    SSL* native_handle() noexcept { return ssl; }
    /// Makes the TLS state anew from `context`, the role kept; only before
    /// the handshake has begun. On failure ("engine") the old state stays.
    error_code renewState(ssl::context& context);

    /// The handshake of the stream's role; the handler gets an error code.
    template <typename Token>
    auto async_handshake(Token&& token)
    {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                run([this, done = false]() mutable { return handshakeStep(done); },
                    [h = std::move(handler)](const error_code& ec, std::size_t) mutable {
                        h(ec);
                    });
            },
            token);
    }

    /// Ends sending: a TLS closure alert, then a TCP shutdown of sending once
    /// everything queued has gone. Reading goes on; the handler gets an
    /// error code.
    template <typename Token>
    auto async_shutdown_send(Token&& token)
    {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                run([this, sent = false]() mutable { return shutdownSendStep(sent); },
                    [h = std::move(handler)](const error_code& ec, std::size_t) mutable {
                        h(ec);
                    });
            },
            token);
    }

    /// Completes as soon as some decrypted bytes are available (at least one,
    /// at most the size of the first non-empty buffer).
    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer target) {
                run([this, target] { return readStep(target.data(), target.size()); },
                    std::move(handler));
            },
            token, firstNonEmpty<asio::mutable_buffer>(buffers));
    }

    /// Writes at least one byte of the first non-empty buffer as TLS records.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer source) {
                run([this, source, accepted = std::size_t{0}]() mutable {
                        return writeStep(source.data(), source.size(), accepted);
                    },
                    std::move(handler));
            },
            token, firstNonEmpty<asio::const_buffer>(buffers));
    }

    using Wait = StreamWait;
    using Outcome = StreamAttempt;

    /// One attempt at a read, at once and without waiting: decrypted bytes
    /// (at least one, at most `target`'s size), an error, or what the read
    /// must wait for; then `async_wait` for it, and another attempt. A relay
    /// whose socket is already ready thus costs the event loop no turn.
    Outcome readNow(asio::mutable_buffer target) { return readStep(target.data(), target.size()); }

    /// Lets one socket read bring up to `bytes` of records, a record's worth
    /// at the least (the default), for reads into targets that large.
    void setReadAhead(std::size_t bytes);

    /// Waits until the socket is ready for what an attempt waited for; the
    /// handler gets an error code (operation aborted once the socket closed).
    template <typename Handler>
    void async_wait(Wait wait, Handler handler)
    {
        socket.async_wait(waitFor(wait), std::move(handler));
    }

    /// One attempt at writing all of `source` (at most `maxWriteSize`
    /// bytes), at once and without waiting: done once every record is with
    /// the kernel, or an error, or what the write must wait for; then
    /// `async_resume_write` goes on with it. `accepted` is the write's own
    /// state, 0 before the first attempt. A source longer than a record goes
    /// out as full records, all handed to the socket in one call.
    Outcome writeNow(asio::const_buffer source, std::size_t& accepted)
    {
        return writeStep(source.data(), source.size(), accepted);
    }

    /// Goes on with a write that `writeNow` found waiting, from its state
    /// `accepted`; the handler gets the byte count of the whole write. The
    /// buffer must stay valid until then.
    template <typename Token>
    auto async_resume_write(asio::const_buffer source, std::size_t accepted, Wait wait, Token&& token)
    {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, source, accepted, wait](auto handler) mutable {
                resume(wait,
                       [this, source, accepted]() mutable {
                           return writeStep(source.data(), source.size(), accepted);
                       },
                       std::move(handler));
            },
            token);
    }

private:

    /// Outcome of sending the output queue: an error, or whether it is empty now.
    struct Flush
    {
        error_code ec;
        bool done;
    };

    /// `done` is the operation's own state: set once OpenSSL has finished.
    Outcome handshakeStep(bool& done);
    Outcome readStep(void* data, std::size_t size);
    /// `sent` is the operation's own state: set once the alert is queued.
    Outcome shutdownSendStep(bool& sent);
    /// `accepted` is the operation's own state: the bytes OpenSSL took, 0 before.
    Outcome writeStep(const void* data, std::size_t size, std::size_t& accepted);
    /// Sends as much of the output queue as the socket takes now.
    Flush flushOutput();
    /// After a read: sends what the read queued, waiting for the socket if
    /// need be, with no operation of the caller's pending on it.
    void flushInBackground();
    /// One OpenSSL call with a clean error state: a positive result is done.
    template <typename Call>
    Outcome attempt(Call call);
    /// Turns a failed OpenSSL call into a wait or an error.
    Outcome failure(int result);

    /// Tries the step; if the socket is not ready, waits for it and tries
    /// again, until the step completes. Completions of the first attempt are
    /// posted, later ones are called from the wait's own completion.
    template <typename Step, typename Handler>
    void run(Step step, Handler&& handler, bool initiating = true)
    {
        // The step may change its own state; the copy passed on to the wait
        // below carries it to the next attempt.
        const Outcome outcome = step();
        if (outcome.wait == Wait::none)
        {
            if (initiating)
                asio::post(socket.get_executor(),
                           [h = std::move(handler), ec = outcome.ec, n = outcome.bytes]() mutable {
                               h(ec, n);
                           });
            else
                handler(outcome.ec, outcome.bytes);
            return;
        }
        resume(outcome.wait, std::move(step), std::forward<Handler>(handler));
    }

    /// Waits for `wait`, then runs the step as `run` does.
    template <typename Step, typename Handler>
    void resume(Wait wait, Step step, Handler&& handler)
    {
        socket.async_wait(waitFor(wait),
                          [this, step = std::move(step), h = std::move(handler)](const error_code& ec) mutable {
                              if (ec)
                                  h(ec, 0);
                              else
                                  run(std::move(step), std::move(h), false);
                          });
    }

    static lowest_layer_type::wait_type waitFor(Wait wait)
    {
        return wait == Wait::readable ? lowest_layer_type::wait_read : lowest_layer_type::wait_write;
    }

    template <typename Buffer, typename Buffers>
    static Buffer firstNonEmpty(const Buffers& buffers)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
             ++it)
        {
            Buffer buffer(*it);
            if (buffer.size() != 0)
                return buffer;
        }
        return Buffer();
    }

    static int bioWrite(BIO* bio, const char* data, int size);
    static int bioRead(BIO* bio, char* data, int size);
    static long bioControl(BIO* bio, int command, long number, void* pointer);
    static BIO_METHOD* socketMethod();
    /// The TLS state of a connection of `role` over this stream's socket;
    /// throws system_error ("engine").
    SSL* makeState(ssl::context& context, Role role);

public:
    /// Queued output beyond which a read waits until the queue drains.
    static constexpr std::size_t readBacklogLimit = 16 * 1024;
    /// The payload of a full TLS record.
    static constexpr std::size_t recordSize = 16 * 1024;
    /// Most bytes one write takes: sixteen full records.
    static constexpr std::size_t maxWriteSize = 16 * recordSize;

private:
    lowest_layer_type socket;
    SSL* ssl;
    /// errno of the last socket call that failed for another reason than
    /// "try again"; 0 when the connection ended in an orderly way.
    int socketError = 0;
    /// TLS records the socket did not take yet, from `outputSent` on.
    std::vector<std::uint8_t> output;
    std::size_t outputSent = 0;
    /// A wait for writability on behalf of `flushInBackground` is pending.
    bool backgroundFlush = false;
    /// A failure that a read found behind the records it returned: the next
    /// read reports it.
    error_code heldBack;
    /// A write is turning its bytes into records: they all go to the queue,
    /// to be sent together.
    bool corked = false;
};
