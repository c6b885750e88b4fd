#pragma once

#include "common/Net.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <utility>

/// Server side of TLS over one accepted TCP connection.
///
/// OpenSSL reads and writes the socket itself (non-blocking); the event loop
/// is asked only to wait until the socket is readable or writable again. No
/// staging buffers sit between the socket and the TLS library, so an idle
/// stream holds nothing but OpenSSL's connection state (its record buffers
/// are released while empty), and a relayed chunk is copied once less in
/// each direction.
///
/// The interface is the one the session needs from a TLS stream: a server
/// handshake, read-some and write-some (so `asio::async_read` and
/// `asio::async_write` work on it), and the TCP socket beneath. One read and
/// one write may be outstanding together, driven from the one thread that
/// runs the event loop. A completion never runs inside the call that started
/// the operation. Closing the socket beneath makes every waiting operation
/// complete with the operation-aborted error; no TLS closure alert is ever
/// sent.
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

    /// Makes the TLS state for one connection; throws system_error ("engine")
    /// when the TLS library cannot.
    TlsStream(asio::io_context& ioService, ssl::context& context);
    ~TlsStream();

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return socket; }

    /// Server handshake; the handler gets an error code.
    template <typename Token>
    auto async_handshake(Token&& token)
    {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                run([this] { return handshakeStep(); },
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
                run([this, source] { return writeStep(source.data(), source.size()); },
                    std::move(handler));
            },
            token, firstNonEmpty<asio::const_buffer>(buffers));
    }

private:
    enum class Wait
    {
        none,
        readable,
        writable
    };

    /// What one attempt of an operation came to.
    struct Outcome
    {
        Wait wait;
        error_code ec;
        std::size_t bytes;
    };

    Outcome handshakeStep();
    Outcome readStep(void* data, std::size_t size);
    Outcome writeStep(const void* data, std::size_t size);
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
        socket.async_wait(outcome.wait == Wait::readable ? lowest_layer_type::wait_read
                                                         : lowest_layer_type::wait_write,
                          [this, step, h = std::move(handler)](const error_code& ec) mutable {
                              if (ec)
                                  h(ec, 0);
                              else
                                  run(step, std::move(h), false);
                          });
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

    lowest_layer_type socket;
    SSL* ssl;
    /// errno of the last socket call that failed for another reason than
    /// "try again"; 0 when the connection ended in an orderly way.
    int socketError = 0;
};
