#include "net/TlsStream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace
{
int clampToInt(std::size_t size)
{
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

/// What a record adds to its payload at the most with the usual ciphers
/// (header, content type or explicit nonce, tag).
constexpr std::size_t recordOverhead = 32;

/// Bytes on the wire of `payload` bytes sent as full records.
std::size_t wireSize(std::size_t payload)
{
    return payload + (payload / TlsStream::recordSize + 1) * recordOverhead;
}

bool tryAgain(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/// The TLS library's error as the session reports it. A failure that left no
/// code behind must still be a failure: a zero code would read as success,
/// and a write would end early as if all its bytes had gone.
error_code tlsError(unsigned long code)
{
    if (code == 0)
        return ssl::error::unexpected_result;
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}
} // namespace

TlsStream::TlsStream(asio::io_context& ioService, ssl::context& context, Role role)
    : socket(ioService.get_executor()),
      ssl(nullptr)
{
    ssl = makeState(context, role); // may throw: nothing to free yet
}

error_code TlsStream::renewState(ssl::context& context)
{
    try
    {
        SSL* fresh = makeState(context, SSL_is_server(ssl) == 1 ? Role::server : Role::client);
        SSL_free(ssl);
        ssl = fresh;
        return {};
    }
    catch (const boost::system::system_error& e)
    {
        return e.code();
    }
}

SSL* TlsStream::makeState(ssl::context& context, Role role)
{
    BIO_METHOD* const method = socketMethod();
    SSL* state = SSL_new(context.native_handle());
    BIO* bio = state != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
    {
        const error_code ec = tlsError(ERR_get_error());
        SSL_free(state);
        throw boost::system::system_error(ec, "engine");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(state, bio, bio);
    if (role == Role::client)
        SSL_set_connect_state(state);
    else
        SSL_set_accept_state(state);
    // A write may take part of the caller's bytes, and async_write hands the
    // rest over again from a new position. Record buffers go back to the
    // allocator while a stream is idle.
    SSL_set_mode(state, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    // Read as much as the socket holds in one call instead of a record header
    // and then its body.
    SSL_set_read_ahead(state, 1);
    return state;
}

TlsStream::~TlsStream()
{
    // No closure alert: freeing the state writes nothing. The socket closes
    // after this, as the last member.
    SSL_free(ssl);
}

template <typename Call>
TlsStream::Outcome TlsStream::attempt(Call call)
{
    ERR_clear_error();
    socketError = 0;
    const int result = call();
    if (result > 0)
        return {Wait::none, {}, static_cast<std::size_t>(result)};
    return failure(result);
}

TlsStream::Outcome TlsStream::handshakeStep(bool& done)
{
    if (!socket.native_non_blocking())
    {
        error_code ec;
        socket.native_non_blocking(true, ec); // OpenSSL's socket calls must never block
        if (ec)
            return {Wait::none, ec, 0};
    }
    if (!done)
    {
        const Outcome outcome = attempt([this] { return SSL_do_handshake(ssl); });
        if (outcome.ec)
        {
            flushOutput(); // the alert that says why, if the socket takes it
            return outcome;
        }
        if (outcome.wait != Wait::none && output.empty())
            return outcome;
        done = outcome.wait == Wait::none;
    }
    // The server's flight must be out before the handshake waits for the
    // client's answer, or completes.
    const Flush flush = flushOutput();
    if (flush.ec)
        return {Wait::none, flush.ec, 0};
    if (!flush.done)
        return {Wait::writable, {}, 0};
    if (!done)
        return {Wait::readable, {}, 0};
    return {Wait::none, {}, 0}; // no byte count for a handshake
}

TlsStream::Outcome TlsStream::readStep(void* data, std::size_t size)
{
    if (size == 0)
        return {Wait::none, {}, 0};
    if (output.size() - outputSent > readBacklogLimit)
    {
        const Flush flush = flushOutput();
        if (flush.ec)
            return {Wait::none, flush.ec, 0};
        if (output.size() - outputSent > readBacklogLimit)
            return {Wait::writable, {}, 0};
    }
    if (heldBack)
    {
        const error_code ec = heldBack;
        heldBack.clear();
        return {Wait::none, ec, 0};
    }
    Outcome outcome = attempt([&] { return SSL_read(ssl, data, clampToInt(size)); });
    // Records that the last socket read brought along are decrypted into the
    // rest of the target: one read of the caller's takes them all. A failure
    // behind them is held back for the next read, after their bytes.
    while (outcome.wait == Wait::none && !outcome.ec && outcome.bytes < size && SSL_has_pending(ssl) == 1)
    {
        auto* rest = static_cast<std::uint8_t*>(data) + outcome.bytes;
        const Outcome more = attempt([&] { return SSL_read(ssl, rest, clampToInt(size - outcome.bytes)); });
        if (more.wait != Wait::none)
            break;
        if (more.ec)
        {
            heldBack = more.ec;
            break;
        }
        outcome.bytes += more.bytes;
    }
    // A read may have answered a key update or sent an alert.
    flushInBackground();
    return outcome;
}

void TlsStream::setReadAhead(std::size_t bytes)
{
    // The buffer is made at the next read that needs one (an idle stream's
    // was given back), with room for each record's overhead.
    SSL_set_default_read_buffer_len(ssl, wireSize(std::max(bytes, recordSize)));
}

TlsStream::Outcome TlsStream::writeStep(const void* data, std::size_t size, std::size_t& accepted)
{
    if (size == 0)
        return {Wait::none, {}, 0};
    size = std::min(size, maxWriteSize);
    if (accepted == 0)
    {
        // Whatever a read queued goes first, and keeps this write's records
        // from piling up behind it.
        const Flush flush = flushOutput();
        if (flush.ec)
            return {Wait::none, flush.ec, 0};
        if (!flush.done)
            return {Wait::writable, {}, 0};
        if (size > recordSize)
            output.reserve(wireSize(size));
    }
    // The records of a write longer than one go to the queue, and the queue
    // to the socket in one call: system calls per byte fall with the
    // write's size. A single record goes straight to the socket.
    corked = size > recordSize;
    while (accepted < size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data) + accepted;
        const Outcome outcome =
            attempt([&] { return SSL_write(ssl, bytes, clampToInt(std::min(size - accepted, recordSize))); });
        if (outcome.wait != Wait::none || outcome.ec)
        {
            corked = false;
            return outcome;
        }
        accepted += outcome.bytes;
    }
    corked = false;
    // Complete only once the records are with the kernel: a caller that
    // closes the connection after its last write must not lose them.
    const Flush flush = flushOutput();
    if (flush.ec)
        return {Wait::none, flush.ec, 0};
    if (!flush.done)
        return {Wait::writable, {}, 0};
    return {Wait::none, {}, accepted};
}

TlsStream::Outcome TlsStream::shutdownSendStep(bool& sent)
{
    if (!sent)
    {
        // 0: the alert is out (or queued) and the client's is still to come;
        // 1: both are done. Either way sending has ended.
        const Outcome outcome = attempt([this] { return SSL_shutdown(ssl) < 0 ? -1 : 1; });
        if (outcome.wait != Wait::none || outcome.ec)
            return outcome;
        sent = true;
    }
    const Flush flush = flushOutput();
    if (flush.ec)
        return {Wait::none, flush.ec, 0};
    if (!flush.done)
        return {Wait::writable, {}, 0};
    if (::shutdown(socket.native_handle(), SHUT_WR) != 0)
        return {Wait::none, error_code(errno, boost::system::system_category()), 0};
    return {Wait::none, {}, 0};
}

TlsStream::Flush TlsStream::flushOutput()
{
    if (output.empty())
        return {{}, true}; // the usual case: every record went out at once
    while (outputSent < output.size())
    {
        const ssize_t sent = ::send(socket.native_handle(), output.data() + outputSent,
                                    output.size() - outputSent, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            if (tryAgain(errno))
                return {{}, false};
            return {error_code(errno, boost::system::system_category()), false};
        }
        outputSent += static_cast<std::size_t>(sent);
    }
    // Give the memory back: most streams are idle most of the time.
    std::vector<std::uint8_t>().swap(output);
    outputSent = 0;
    return {{}, true};
}

void TlsStream::flushInBackground()
{
    if (backgroundFlush || output.empty())
        return;
    const Flush flush = flushOutput();
    if (flush.ec || flush.done)
        return; // a dead socket is reported by the next read or write
    backgroundFlush = true;
    socket.async_wait(lowest_layer_type::wait_write, [this](const error_code& ec) {
        // Aborted: the socket was closed, and perhaps the stream destroyed
        // with it, so `this` may be gone.
        if (ec == asio::error::operation_aborted)
            return;
        backgroundFlush = false;
        if (!ec)
            flushInBackground();
    });
}

TlsStream::Outcome TlsStream::failure(int result)
{
    const int reason = SSL_get_error(ssl, result);
    const unsigned long queued = ERR_get_error();
    switch (reason)
    {
    case SSL_ERROR_WANT_READ:
        return {Wait::readable, {}, 0};
    case SSL_ERROR_WANT_WRITE:
        return {Wait::writable, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
        return {Wait::none, asio::error::eof, 0};
    case SSL_ERROR_SSL:
        if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
            ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {Wait::none, ssl::error::stream_truncated, 0};
        return {Wait::none, tlsError(queued), 0};
    case SSL_ERROR_SYSCALL:
        if (queued != 0)
            return {Wait::none, tlsError(queued), 0};
        if (socketError != 0)
            return {Wait::none, error_code(socketError, boost::system::system_category()), 0};
        return {Wait::none, ssl::error::stream_truncated, 0};
    default:
        return {Wait::none, ssl::error::unexpected_result, 0};
    }
}

// The socket calls behind OpenSSL. They use the descriptor the socket has at
// the time of the call, so after a close they fail with "Bad file descriptor"
// and can never reach a descriptor that has since been given to another
// connection; and they send with MSG_NOSIGNAL, so a client that went away
// costs an error code, not a SIGPIPE.

int TlsStream::bioWrite(BIO* bio, const char* data, int size)
{
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    if (stream->output.empty() && !stream->corked)
    {
        const ssize_t result = ::send(stream->socket.native_handle(), bytes,
                                      static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (result < 0 && !tryAgain(errno))
        {
            stream->socketError = errno;
            return -1;
        }
        sent = result < 0 ? 0 : static_cast<std::size_t>(result);
    }
    // The rest waits in the stream's queue, behind anything already there;
    // OpenSSL is told all of it went, so it never holds a half-sent record.
    try
    {
        stream->output.insert(stream->output.end(), bytes + sent, bytes + size);
    }
    catch (const std::bad_alloc&)
    {
        stream->socketError = ENOMEM; // no exception may cross OpenSSL's frames
        return -1;
    }
    return size;
}

int TlsStream::bioRead(BIO* bio, char* data, int size)
{
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t received =
        ::recv(stream->socket.native_handle(), data, static_cast<std::size_t>(size), 0);
    if (received >= 0)
        return static_cast<int>(received); // 0: the peer ended its side
    if (tryAgain(errno))
        BIO_set_retry_read(bio);
    else
        stream->socketError = errno;
    return -1;
}

long TlsStream::bioControl(BIO*, int command, long, void*)
{
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsStream::socketMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlsocks socket");
        if (m == nullptr || BIO_meth_set_write(m, bioWrite) != 1 ||
            BIO_meth_set_read(m, bioRead) != 1 || BIO_meth_set_ctrl(m, bioControl) != 1)
            throw boost::system::system_error(tlsError(ERR_get_error()), "engine");
        return m;
    }();
    return method;
}
