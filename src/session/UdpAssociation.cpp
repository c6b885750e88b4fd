/*
 * Relays UDP datagrams between one client and its destinations on a chain of asynchronous reads,
 * each handler starting the next. Client datagrams arrive as length-prefixed frames in the TLS
 * stream or at a relay port, and both routes meet in fromClient, which checks them, resolves names
 * and hands on to sendTo. Answers come back through one receive loop per address family and leave
 * through toClient, as queued frames or as datagrams. The mode is fixed by calling openRelayPort,
 * or not, before start. The closed flag, the destination set and the token bucket are shared by
 * these paths.
 */
#include "session/UdpAssociation.hpp"

#include "net/LookupService.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace
{
/// A datagram with a header that decodes, not a fragment.
bool wholeDatagram(std::span<const std::uint8_t> datagram)
{
    const auto header = socks5::decodeDatagramHeader(datagram);
    return header && header->fragment == 0;
}

/// The address as the rules and the destination set see it.
UdpAssociation::udp::endpoint plain(const UdpAssociation::udp::endpoint& endpoint)
{
    // The destination set is filled with unmapped addresses, so a sender has to take the same form
    // before it is compared, or its answers would not be found there.
    return {unmapped(endpoint.address()), endpoint.port()};
}
} // namespace

// Starts no I/O. The sizes are worked out from limits, which is declared ahead of the buffers and
// so is bound before they are built. The spare byte in upBuffer shows when a datagram was cut off,
// and the token bucket starts full, so a first burst of one second's worth passes.
UdpAssociation::UdpAssociation(TlsStream& client, const ProxySettings& settings, Metrics* metrics,
                               SessionReport& report, AssociationOwner& owner)
    : client(client),
      settings(settings),
      limits(settings.udpLimits),
      metrics(metrics),
      report(report),
      owner(owner),
      relayPort(client.get_executor()),
      out4(client.get_executor()),
      out6(client.get_executor()),
      upBuffer(socks5::maxDatagramHeaderSize + limits.maxDatagram + 1),
      frames(std::max(queueLimit, 2 * (socks5::frameLengthSize + socks5::maxDatagramHeaderSize + limits.maxDatagram))),
      tokens(static_cast<double>(limits.rate)),
      tokensAt(std::chrono::steady_clock::now()),
      lastActivity(tokensAt)
{
}

UdpAssociation::~UdpAssociation() = default;

UdpAssociation::udp::endpoint UdpAssociation::openRelayPort(const asio::ip::address& local,
                                                            const asio::ip::address& clientAddressIn,
                                                            error_code& ec)
{
    // Switches the mode that start and toClient look at, so this has to run before start. It stays
    // switched even if opening the port fails.
    inStream = false;
    clientAddress = unmapped(clientAddressIn);
    // Port 0 lets the system choose a free port; the endpoint returned at the end is how the
    // caller learns which.
    const udp::endpoint at(unmapped(local), 0);
    relayPort.open(at.protocol(), ec);
    if (!ec)
        relayPort.bind(at, ec);
    // With a non-blocking socket the plain send_to in toClient fails at once when there is no
    // room, instead of stalling the thread.
    if (!ec)
        relayPort.non_blocking(true, ec);
    if (ec)
        return {};
    return relayPort.local_endpoint(ec);
}

void UdpAssociation::start(const std::shared_ptr<void>& hold)
{
    // Idle time counts from here, not from construction.
    lastActivity = std::chrono::steady_clock::now();
    if (metrics)
        metrics->udpAssociationStarted(inStream);
    if (inStream)
        return readFrameLength(hold);
    watchClient(hold);
    receiveRelayPort(hold);
}

void UdpAssociation::close()
{
    // Closing a socket still runs its pending handlers, with an error. The flag is what makes them
    // return without reporting an end or starting another read. The TLS stream is left open here,
    // so its handlers depend on the flag as well.
    closed = true;
    error_code ignored;
    relayPort.close(ignored);
    out4.close(ignored);
    out6.close(ignored);
}

void UdpAssociation::readFrameLength(const std::shared_ptr<void>& hold)
{
    asio::async_read(client, asio::buffer(lengthBytes), [this, hold](const error_code& ec, std::size_t) {
        if (closed)
            return;
        if (ec)
            return ended(Outcome::closedByClient, ec);
        // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
        const std::size_t length = lengthBytes[0] * 256u + lengthBytes[1];
        // The spare byte is not for frames, so the largest one accepted is a full header plus
        // maxDatagram.
        if (length > upBuffer.size() - 1)
        {
            drop(Metrics::Drop::size);
            // The bytes of a refused frame must still be read off the stream, or the next length
            // would be taken from the middle of its payload.
            return skipFrame(length, hold);
        }
        readFrame(length, hold);
    });
}

void UdpAssociation::readFrame(std::size_t length, const std::shared_ptr<void>& hold)
{
    asio::async_read(client, asio::buffer(upBuffer.data(), length), [this, hold](const error_code& ec, std::size_t n) {
        if (closed)
            return;
        if (ec)
            return ended(Outcome::closedByClient, ec);
        // The span points into upBuffer, which the next read overwrites. fromClient is therefore
        // done with it, or has copied it, before that read starts. A frame of length zero ends up
        // here too and is dropped as malformed.
        fromClient(std::span(upBuffer).first(n), hold);
        readFrameLength(hold);
    });
}

void UdpAssociation::skipFrame(std::size_t left, const std::shared_ptr<void>& hold)
{
    if (left == 0)
        return readFrameLength(hold);
    // Goes through the frame in pieces of at most 512 bytes: 1300 left are read as 512, 512 and
    // 276, and then the next length is read.
    const std::size_t part = std::min(left, discard.size());
    asio::async_read(client, asio::buffer(discard.data(), part), [this, hold, left](const error_code& ec, std::size_t n) {
        if (closed)
            return;
        if (ec)
            return ended(Outcome::closedByClient, ec);
        skipFrame(left - n, hold);
    });
}

void UdpAssociation::watchClient(const std::shared_ptr<void>& hold)
{
    // With a relay port the connection carries nothing more; it is read
    // only to see it end, which ends the association.
    client.async_read_some(asio::buffer(discard), [this, hold](const error_code& ec, std::size_t) {
        if (closed)
            return;
        if (ec)
            return ended(Outcome::closedByClient, ec);
        watchClient(hold);
    });
}

void UdpAssociation::receiveRelayPort(const std::shared_ptr<void>& hold)
{
    // The buffer is one byte longer than the largest datagram accepted, so a read that fills it
    // means the datagram was too large.
    relayPort.async_receive_from(asio::buffer(upBuffer), upSender, [this, hold](const error_code& ec, std::size_t n) {
        if (closed)
            return;
        // A port unreachable for an earlier answer (the client's socket has
        // gone) is that answer's loss, not the association's end.
        if (ec && ec != asio::error::connection_refused)
            return ended(Outcome::closedByClient, ec);
        if (!ec)
            takeFromRelayPort(std::span(upBuffer).first(n), plain(upSender), hold);
        receiveRelayPort(hold);
    });
}

void UdpAssociation::takeFromRelayPort(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                                       const std::shared_ptr<void>& hold)
{
    // Only the client's own address, and its one port: the first a whole
    // datagram came from (on one machine every program shares the address;
    // a stray datagram locks nothing).
    if (sender.address() != clientAddress || (clientPort != 0 && sender.port() != clientPort))
        return drop(Metrics::Drop::source);
    // Checked before the port is locked, so an oversized datagram locks nothing either.
    if (datagram.size() == upBuffer.size())
        return drop(Metrics::Drop::size);
    if (clientPort == 0 && !wholeDatagram(datagram))
        return drop(Metrics::Drop::malformed);
    // Locked before the rate, rule and destination checks: a whole datagram fixes the port even if
    // fromClient then drops it.
    clientPort = sender.port();
    fromClient(datagram, hold);
}

// Judges one datagram in a fixed order: form, size, rate, then destination. Numeric addresses go
// straight to sendTo. Names go through the names map, where the first datagram starts the lookup
// and waits with those that follow. lookUp calls this again for each one that waited.
void UdpAssociation::fromClient(std::span<const std::uint8_t> datagram, const std::shared_ptr<void>& hold)
{
    const auto header = socks5::decodeDatagramHeader(datagram);
    if (!header)
        return drop(Metrics::Drop::malformed);
    if (header->fragment != 0)
        return drop(Metrics::Drop::fragment);
    const auto payload = datagram.subspan(header->size);
    if (payload.size() > limits.maxDatagram)
        return drop(Metrics::Drop::size);
    // Malformed, fragmented and oversized datagrams have been dropped by now and cost no token.
    // One refused later, by a rule or a full table, has paid for its attempt.
    if (!takeToken())
        return drop(Metrics::Drop::rate);
    if (header->address)
        return sendTo({unmapped(*header->address), header->destination.port}, payload, hold);

    const std::string& host = header->destination.host;
    auto known = names.find(host);
    if (known == names.end())
    {
        // A name costs a lookup and a place, as a destination does.
        if (names.size() >= limits.maxDestinations)
            return drop(Metrics::Drop::destinations);
        // The entry starts out pending, so the datagram that created it falls through to the
        // waiting branch below.
        known = names.emplace(host, Name{}).first;
        lookUp(host, hold);
    }
    Name& name = known->second;
    if (name.pending)
    {
        // What waits for lookups is bounded per name and in all, however
        // many names hang.
        if (name.waiting.size() >= waitingPerName || waitingCount >= waitingInAll)
            return drop(Metrics::Drop::lookup);
        // Copied with its header, because upBuffer is about to be reused and the datagram is
        // decoded afresh after the lookup.
        name.waiting.emplace_back(datagram.begin(), datagram.end());
        ++waitingCount;
        return;
    }
    // The first of its addresses the rules allow for this port.
    const auto& rules = settings.destinationRules;
    for (const auto& address : name.addresses)
        if (rules.empty() || !rules.refusal(address, header->destination.port))
            return sendTo({address, header->destination.port}, payload, hold);
    // An empty list means the lookup failed or gave nothing. The entry stays in the map, so later
    // datagrams to that name are dropped here without another lookup.
    if (name.addresses.empty())
        return drop(Metrics::Drop::lookup);
    drop(Metrics::Drop::rule);
}

void UdpAssociation::lookUp(const std::string& host, const std::shared_ptr<void>& hold)
{
    // A lookup may hang for the resolver's whole time limit: it keeps no
    // reference, so an association that ends meanwhile goes at once.
    const auto lookupStart = std::chrono::steady_clock::now();
    if (metrics)
        metrics->lookupStarted();
    // Only the addresses are kept, for any port; the resolver takes no port
    // zero, so it is asked with another.
    asio::use_service<LookupService>(client.get_executor().context())
        .lookup(host, 1,
                [this, weak = std::weak_ptr<void>(hold), host, lookupStart,
                 metrics = metrics](const error_code& ec, tcp::resolver::results_type results) {
                    // Runs before the owner is known to be alive, so it uses the captured copy of
                    // the pointer and not the member.
                    if (metrics)
                        metrics->lookupEnded(std::chrono::steady_clock::now() - lookupStart);
                    // Until the lock succeeds, this may point to a destroyed object. Once it does,
                    // self keeps the owner alive through the loop below and becomes the hold of
                    // whatever that loop starts.
                    const auto self = weak.lock();
                    if (!self || closed)
                        return;
                    Name& name = names[host];
                    // Must be cleared before the waiting datagrams are replayed, or fromClient
                    // would queue them again.
                    name.pending = false;
                    if (!ec)
                        for (const auto& entry : results)
                        {
                            // Resolvers may list an address more than once; the order is kept,
                            // since fromClient takes the first address the rules allow.
                            const auto address = unmapped(entry.endpoint().address());
                            if (std::find(name.addresses.begin(), name.addresses.end(), address) ==
                                name.addresses.end())
                                name.addresses.push_back(address);
                        }
                    // What waited goes now, each judged as if it came now,
                    // but for the rate it was judged by already.
                    auto waiting = std::move(name.waiting);
                    waitingCount -= waiting.size();
                    for (const auto& datagram : waiting)
                    {
                        // Gives back the token fromClient is about to take a second time. With 0.3
                        // left, the balance becomes 1.3, the datagram passes and 0.3 remains.
                        tokens += 1;
                        fromClient(datagram, self);
                    }
                });
}

void UdpAssociation::sendTo(const udp::endpoint& destination, std::span<const std::uint8_t> payload,
                            const std::shared_ptr<void>& hold)
{
    // For a numeric address this is the only rule check; addresses from a lookup have been through
    // the same rules in fromClient.
    const auto& rules = settings.destinationRules;
    if (!rules.empty() && rules.refusal(destination.address(), destination.port()))
        return drop(Metrics::Drop::rule);
    // A place is one address and port together, so two ports on one host take two. When the set is
    // full, destinations already in it still work.
    if (!destinations.contains(destination))
    {
        if (destinations.size() >= limits.maxDestinations)
            return drop(Metrics::Drop::destinations);
        // Entered before sending, so that even a quick answer finds its source in the set.
        destinations.insert(destination);
    }
    udp::socket* socket = outbound(destination, hold);
    error_code ec;
    if (socket)
        socket->send_to(asio::buffer(payload.data(), payload.size()), destination, 0, ec);
    if (!socket || ec)
        return drop(Metrics::Drop::queue);
    lastActivity = std::chrono::steady_clock::now();
    report.up += payload.size();
    ++report.datagramsUp;
    if (metrics)
        metrics->udpDatagramRelayed(true);
}

// Keeps one socket per family for all destinations, so answers from all of them arrive at the same
// port.
UdpAssociation::udp::socket* UdpAssociation::outbound(const udp::endpoint& destination,
                                                      const std::shared_ptr<void>& hold)
{
    const bool v4 = destination.address().is_v4();
    udp::socket& socket = v4 ? out4 : out6;
    if (socket.is_open())
        return &socket;
    error_code ec;
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    // Binding gives the socket its port now, because the receive below starts before the first
    // send.
    if (!ec)
        socket.bind({v4 ? udp::v4() : udp::v6(), 0}, ec);
    if (!ec)
        socket.non_blocking(true, ec);
    if (ec)
    {
        // Leaves the socket closed, so the next datagram for this family tries again from the
        // start.
        socket.close(ec);
        return nullptr;
    }
    auto& buffer = v4 ? down4Buffer : down6Buffer;
    // Done once per opening, before the receive starts; resizing during a pending receive could
    // move the memory it writes to.
    buffer.resize(limits.maxDatagram + 1);
    receiveAnswers(socket, buffer, v4 ? down4Sender : down6Sender, hold);
    return &socket;
}

// The socket, buffer and sender are members captured by reference, which hold keeps alive until
// the handler has run. Each family has its own set, so the two loops never write over each other.
void UdpAssociation::receiveAnswers(udp::socket& socket, std::vector<std::uint8_t>& buffer, udp::endpoint& sender,
                                    const std::shared_ptr<void>& hold)
{
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this, &socket, &buffer, &sender, hold](const error_code& ec, std::size_t n) {
                                  if (closed)
                                      return;
                                  // An error here is one datagram's (an ICMP
                                  // unreachable for an earlier send): the
                                  // socket reads on.
                                  if (!ec)
                                  {
                                      const auto source = plain(sender);
                                      if (!destinations.contains(source))
                                          drop(Metrics::Drop::unknownSource);
                                      else if (n == buffer.size())
                                          drop(Metrics::Drop::size);
                                      else
                                          toClient(source, std::span(buffer).first(n), hold);
                                  }
                                  receiveAnswers(socket, buffer, sender, hold);
                              });
}

void UdpAssociation::toClient(const udp::endpoint& source, std::span<const std::uint8_t> payload,
                              const std::shared_ptr<void>& hold)
{
    const std::size_t headerSize = socks5::encodeDatagramHeader(source.address(), source.port(), downHeader);
    const auto header = std::span(downHeader).first(headerSize);
    if (inStream)
    {
        // The queue copies both parts, so downHeader and the receive buffer are free for the next
        // answer as soon as this returns.
        if (!frames.push(header, payload))
            return drop(Metrics::Drop::queue);
        flush(hold);
    }
    else
    {
        // Nowhere to send before the client's first datagram named its port.
        error_code ec;
        if (clientPort == 0)
            return drop(Metrics::Drop::source);
        // Both buffers go out as one datagram, without joining them in memory first.
        const std::array<asio::const_buffer, 2> parts{asio::buffer(header.data(), header.size()),
                                                       asio::buffer(payload.data(), payload.size())};
        relayPort.send_to(parts, udp::endpoint(clientAddress, clientPort), 0, ec);
        if (ec)
            return drop(Metrics::Drop::queue);
    }
    // In the stream mode this counts a frame once it is queued, not once it is written.
    lastActivity = std::chrono::steady_clock::now();
    report.down += payload.size();
    ++report.datagramsDown;
    if (metrics)
        metrics->udpDatagramRelayed(false);
}

// Keeps at most one write on the TLS stream, which must not have two at once. While one runs, take
// gives nothing and this returns; the handler then calls it again for the frames gathered
// meanwhile.
void UdpAssociation::flush(const std::shared_ptr<void>& hold)
{
    const auto bytes = frames.take();
    if (bytes.empty())
        return;
    asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), [this, hold](const error_code& ec, std::size_t) {
        // Must come before the next flush, since take gives out nothing until the last batch is
        // marked as written.
        frames.written();
        if (closed)
            return;
        if (ec)
            return ended(Outcome::closedByClient, ec);
        flush(hold);
    });
}

bool UdpAssociation::takeToken()
{
    // A rate of zero means no limit.
    if (limits.rate == 0)
        return true;
    // A bucket of one second's worth, filled at the rate.
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(limits.rate);
    // At a rate of 100, 50 ms add 5 tokens. Fractions are kept, so frequent calls lose nothing,
    // and the cap stops a long pause from saving up more than one second's worth.
    tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(now - tokensAt).count());
    tokensAt = now;
    if (tokens < 1)
        return false;
    tokens -= 1;
    return true;
}

// Drops are counted in the metrics alone; the session report and the time of last activity stay as
// they were.
void UdpAssociation::drop(Metrics::Drop why)
{
    if (metrics)
        metrics->udpDatagramDropped(why);
}

void UdpAssociation::ended(Outcome cause, const error_code& ec)
{
    owner.associationEnded(cause, ec);
}
