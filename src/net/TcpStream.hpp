#pragma once

#include "common/Net.hpp"
#include "net/StreamAttempt.hpp"

#include <boost/asio/post.hpp>

#include <utility>

/// A plain TCP connection seen the way the relay sees the TLS stream:
/// attempts that never wait (`readNow`, `writeNow`) and operations that go
/// on with them once the socket is ready. A view of a socket owned
/// elsewhere, set to non-blocking mode before the first attempt. `Socket` is
/// a TCP socket of any executor type.
template <typename Socket>
class BasicTcpStream
{
public:
    explicit BasicTcpStream(Socket& socket) : socket(socket) {}

    auto get_executor() { return socket.get_executor(); }
    bool is_open() const { return socket.is_open(); }
    void close()
    {
        error_code ignored;
        socket.close(ignored);
    }

    /// Some bytes (at most `target`'s size), an error, or a wait for readability.
    StreamAttempt readNow(asio::mutable_buffer target)
    {
        error_code ec;
        const std::size_t size = socket.read_some(target, ec);
        if (ec == asio::error::would_block)
            return {StreamWait::readable, {}, 0};
        return {StreamWait::none, ec, size};
    }

    /// Waits until the socket is ready for `wait`; the handler gets an error
    /// code (operation aborted once the socket closed).
    template <typename Handler>
    void async_wait(StreamWait wait, Handler handler)
    {
        socket.async_wait(waitFor(wait), std::move(handler));
    }

    /// Writes all of `source` from `accepted` on (the write's own state, 0
    /// before the first attempt) as far as the socket takes it now: done, an
    /// error, or a wait for writability.
    StreamAttempt writeNow(asio::const_buffer source, std::size_t& accepted)
    {
        while (accepted < source.size())
        {
            error_code ec;
            accepted += socket.write_some(source + accepted, ec);
            if (ec == asio::error::would_block)
                return {StreamWait::writable, {}, accepted};
            if (ec)
                return {StreamWait::none, ec, accepted};
        }
        return {StreamWait::none, {}, accepted};
    }

    /// Goes on with a write that `writeNow` found waiting; the handler gets
    /// the byte count of the whole write.
    template <typename Handler>
    void async_resume_write(asio::const_buffer source, std::size_t accepted, StreamWait wait, Handler handler)
    {
        socket.async_wait(waitFor(wait),
                          [this, source, accepted, h = std::move(handler)](const error_code& ec) mutable {
                              if (ec)
                                  return h(ec, accepted);
                              const StreamAttempt write = writeNow(source, accepted);
                              if (write.wait != StreamWait::none)
                                  return async_resume_write(source, accepted, write.wait, std::move(h));
                              h(write.ec, write.bytes);
                          });
    }

    /// Ends sending with a TCP shutdown; reading goes on. The handler runs
    /// after this call, always without an error: a connection the shutdown
    /// finds broken shows it to its next read.
    template <typename Handler>
    void async_shutdown_send(Handler handler)
    {
        error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
        asio::post(socket.get_executor(), [h = std::move(handler)]() mutable { h(error_code()); });
    }

private:
    static typename Socket::wait_type waitFor(StreamWait wait)
    {
        return wait == StreamWait::writable ? Socket::wait_write : Socket::wait_read;
    }

    Socket& socket;
};

using TcpStream = BasicTcpStream<tcp::socket>;
