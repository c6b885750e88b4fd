/*
 * Carries datagrams between a local client's UDP port and the server's TLS stream. Once the
 * success reply is written, three loops run side by side: one reads the local TCP connection only
 * to notice its end, one turns received datagrams into queued frames, and one reads frames and
 * sends them to the client. Handlers hold the object through a shared pointer, so it must be owned
 * by one before start() is called. The flags ending and ended tell handlers that complete late
 * what they may still do.
 */
#include "connect/ConnectUdp.hpp"

#include "socks5/Socks5.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <span>

// Port 0 lets the system choose a free port, which start() later reads back from the bound socket.
// The socket is returned on failure too, perhaps unopened or unbound, so ec must be checked before
// it is used.
udp::socket ConnectUdp::openPort(tcp::socket& local, error_code& ec)
{
    udp::socket port(local.get_executor());
    const auto reached = local.local_endpoint(ec);
    if (ec)
        return port;
    const udp::endpoint at(unmapped(reached.address()), 0);
    port.open(at.protocol(), ec);
    if (!ec)
        port.bind(at, ec);
    return port;
}

ConnectUdp::ConnectUdp(tcp::socket localIn, udp::socket portIn, std::unique_ptr<TlsStream> serverIn,
                       std::shared_ptr<ConnectContext> contextIn)
    : local(std::move(localIn)),
      port(std::move(portIn)),
      server(std::move(serverIn)),
      contextHold(std::move(contextIn)),
      context(*contextHold)
{
}

void ConnectUdp::start()
{
    error_code peerError;
    error_code boundError;
    const auto peer = local.remote_endpoint(peerError);
    const auto bound = port.local_endpoint(boundError);
    if (peerError || boundError)
        return closeAll();
    // Unmapped so that an IPv4 client seen in IPv4-mapped form on the TCP side compares equal in
    // fromClient(), which unmaps the datagram's sender the same way.
    clientAddress = unmapped(peer.address());
    // RFC 1928: BND.ADDR and BND.PORT name where the client sends its datagrams.
    if (bound.address().is_v4())
        reply = socks5::buildIpv4Reply(bound.address().to_v4().to_bytes(), bound.port());
    else
        reply = socks5::buildIpv6Reply(bound.address().to_v6().to_bytes(), bound.port());
    // The reply is a member because its bytes must outlive this call. The loops start only after
    // the write, when the client has been told the port.
    asio::async_write(local, asio::buffer(reply), [this, self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec)
            return closeAll();
        ++context.stats.relayed;
        watchLocal();
        receiveDatagram();
        readFrameLength();
    });
}

void ConnectUdp::watchLocal()
{
    local.async_read_some(asio::buffer(localBytes), [this, self = shared_from_this()](const error_code& ec,
                                                                                      std::size_t) {
        if (ended || ending)
            return;
        // An orderly end still lets the server hear a closure alert; another error closes
        // everything at once.
        if (ec == asio::error::eof)
            return endFromLocal();
        if (ec)
            return closeAll();
        watchLocal();
    });
}

bool ConnectUdp::fromClient(const udp::endpoint& from)
{
    if (unmapped(from.address()) != clientAddress)
        return false;
    return !client || from == *client;
}

void ConnectUdp::receiveDatagram()
{
    port.async_receive_from(
        asio::buffer(upDatagram), sender, [this, self = shared_from_this()](const error_code& ec, std::size_t size) {
            // endFromLocal() closes the port while this receive is pending. Its abort must not be
            // taken for a failure, as closeAll() would then cut off the closure alert.
            if (ended || ending)
                return;
            // An unreachable port answered to an earlier datagram is that
            // datagram's loss, not the association's end.
            if (ec && ec != asio::error::connection_refused)
                return closeAll();
            if (ec || !fromClient(sender))
                return receiveDatagram();
            const std::span<const std::uint8_t> datagram(upDatagram.data(), size);
            const auto header = socks5::decodeDatagramHeader(datagram);
            if (!header || header->fragment != 0)
                return receiveDatagram();
            // Locked in only by a whole datagram: on loopback every local
            // program shares the client's address.
            if (!client)
                client = sender;
            // The datagram goes as it came; a full queue or one too long
            // for a frame loses it.
            if (toServer.push(datagram, {}))
                flushToServer();
            receiveDatagram();
        });
}

void ConnectUdp::flushToServer()
{
    // The write's handler calls this again, so frames queued during a write go out in the next
    // batch; an empty batch ends the chain until a push starts it again.
    const auto batch = toServer.take();
    if (batch.empty())
        return;
    asio::async_write(*server, asio::buffer(batch.data(), batch.size()),
                      [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                          toServer.written();
                          if (ended)
                              return;
                          if (ec)
                              return closeAll();
                          flushToServer();
                      });
}

void ConnectUdp::readFrameLength()
{
    asio::async_read(*server, asio::buffer(frameLength),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ended)
                             return;
                         if (ec)
                             return closeAll();
                         // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300. A
                         // zero length has no body, so another length is read next.
                         const std::size_t size = frameLength[0] * 256u + frameLength[1];
                         if (size == 0)
                             return readFrameLength();
                         readFrame(size);
                     });
}

void ConnectUdp::readFrame(std::size_t size)
{
    asio::async_read(
        *server, asio::buffer(downFrame.data(), size), [this, self = shared_from_this()](const error_code& ec,
                                                                                         std::size_t size) {
            // Only ended stops this loop: while ending, frames are still read off the stream but
            // dropped below, since the port is already closed.
            if (ended)
                return;
            if (ec)
                return closeAll();
            const auto header = socks5::decodeDatagramHeader(std::span<const std::uint8_t>(downFrame.data(), size));
            // Nowhere to send it before the local client has sent anything.
            if (!client || !header || header->fragment != 0 || ending)
                return readFrameLength();
            // The next frame is read only after this send completes, because both use downFrame.
            port.async_send_to(asio::buffer(downFrame.data(), size), *client,
                               [this, self](const error_code&, std::size_t) {
                                   // A datagram the local port refused is
                                   // lost alone.
                                   if (ended)
                                       return;
                                   readFrameLength();
                               });
        });
}

void ConnectUdp::endFromLocal()
{
    // With a write in flight the alert would have to wait behind it: close.
    if (toServer.writing())
        return closeAll();
    ending = true;
    error_code ignored;
    port.close(ignored);
    local.close(ignored);
    server->async_shutdown_send([this, self = shared_from_this()](const error_code&) { closeAll(); });
}

void ConnectUdp::closeAll()
{
    // Closing everything makes every pending operation complete at once, and
    // the association goes with the last of them.
    if (ended)
        return;
    ended = true;
    error_code ignored;
    port.close(ignored);
    local.close(ignored);
    server->close();
}
