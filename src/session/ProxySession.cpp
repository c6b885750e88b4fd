#include "session/ProxySession.hpp"

#include "common/Trace.hpp"
#include "net/LookupService.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <openssl/crypto.h>

using socks5::GreetingDecision;
using socks5::HeadDecision;

ProxySession::ProxySession(std::shared_ptr<TlsStream> stream, std::shared_ptr<SessionContext> contextIn,
                           SessionLimits::Ticket ticket)
    : clientStream(std::move(stream)),
      outputSocket(clientStream->get_executor()),
      contextHold(std::move(contextIn)),
      context(*contextHold),
      ticket(std::move(ticket)),
      timer(clientStream->get_executor())
{
    // The greeting bytes and the relay buffers are left as they are: every
    // byte is written by a read before it is used.
    headerBuffer[socks5::loginStatusOffset] = socks5::authVersion;
    headerBuffer[socks5::loginStatusOffset + 1] = socks5::authSuccess;
    ++*context.open;
    if (context.metrics)
        context.metrics->sessionOpened();
    if (context.accessLog)
    {
        access.start = std::chrono::system_clock::now();
        error_code ignored;
        access.client = clientStream->lowest_layer().remote_endpoint(ignored);
    }
    traceLine("ProxySession Create");
}

ProxySession::~ProxySession()
{
    if (context.accessLog)
        context.accessLog->write(formatAccessRecord(access, std::chrono::system_clock::now()));
    --*context.open;
    if (context.metrics)
    {
        context.metrics->bytesRelayed(access.up, access.down);
        context.metrics->sessionClosed(metricsOutcome());
    }
    traceLine("ProxySession Destroy");
}

void ProxySession::start()
{
    traceLine("ProxySession::start");
    startHandshakeTimer();
    if (context.settings.proxyProtocol)
        return readProxyHeader();
    asyncHandshake();
}

void ProxySession::readProxyHeader()
{
    traceLine("ProxySession::readProxyHeader");
    access.step = "proxy-header";
    proxyHeader = std::make_unique<ProxyHeaderDecoder>();
    takeProxyHeader();
}

void ProxySession::takeProxyHeader()
{
    // The bytes are peeked, and only those the decoder took are then read
    // off the socket: the ClientHello that follows the header in the same
    // segment stays where the TLS stream will read it.
    const int fd = clientStream->lowest_layer().native_handle();
    std::array<std::uint8_t, 512> peeked;
    for (;;)
    {
        const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return proxyHeaderFailed(error_code(errno, boost::system::system_category()).message());
        if (got == 0)
            return proxyHeaderFailed("the connection ended before the header did");
        if (got < 0)
            break;
        const std::size_t taken = proxyHeader->feed(std::span(peeked.data(), static_cast<std::size_t>(got)));
        if (proxyHeader->status() == ProxyHeaderDecoder::Status::invalid)
            return proxyHeaderFailed(proxyHeader->error());
        // Those bytes are in the socket's buffer: this read takes them at once.
        if (::recv(fd, peeked.data(), taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken))
            return proxyHeaderFailed(error_code(errno, boost::system::system_category()).message());
        if (proxyHeader->status() == ProxyHeaderDecoder::Status::complete)
            return proxyHeaderRead();
        if (static_cast<std::size_t>(got) < peeked.size())
            break; // all there was: wait for more
    }
    clientStream->lowest_layer().async_wait(tcp::socket::wait_read,
                                            [this, self = shared_from_this()](const error_code& ec) {
                                                if (ec)
                                                    return proxyHeaderFailed(ec.message());
                                                takeProxyHeader();
                                            });
}

void ProxySession::proxyHeaderFailed(const std::string& why)
{
    traceLine("ProxySession::readProxyHeader inner");
    ended("error:proxy-header");
    // Cut by the handshake limit: that said why already, and counts apart.
    if (finished)
        return closeClient();
    if (context.metrics)
        context.metrics->proxyHeaderInvalid();
    traceLine("PROXY header refused: " + why);
    closeClient();
}

void ProxySession::proxyHeaderRead()
{
    traceLine("ProxySession::readProxyHeader inner");
    // A health check (LOCAL) or a connection the balancer cannot describe
    // (UNKNOWN) keeps the connection's own address.
    error_code ignored;
    const std::optional<tcp::endpoint>& named = proxyHeader->header().source;
    const tcp::endpoint client = named ? *named : clientStream->lowest_layer().remote_endpoint(ignored);
    proxyHeader.reset();
    namedClient = client.address();
    if (context.accessLog)
        access.client = client;
    if (ticket.pendFrom(client.address()) == SessionLimits::Admission::addressCap)
    {
        if (context.metrics)
            context.metrics->connectionRefusedByCap();
        traceLine("Connection closed: too many sessions pending from one address");
        ended("refused:address-cap");
        return closeClient();
    }
    access.step = "handshake";
    asyncHandshake();
}

void ProxySession::asyncHandshake()
{
    traceLine("ProxySession::asyncHandshake");
    clientStream->async_handshake([this, self = shared_from_this()](const error_code& ec) {
        traceLine("ProxySession::asyncHandshake inner");
        if (ec && context.settings.errorReplies && clientStream->refusedClearSocks5())
        {
            // SOCKS5 in clear, where TLS was due: answered in clear, so the
            // client says "no acceptable methods" rather than a bare failure.
            const std::uint8_t noMethod[] = {socks5::version,
                                             static_cast<std::uint8_t>(socks5::Method::noAcceptable)};
            error_code ignored;
            clientStream->lowest_layer().send(asio::buffer(noMethod), 0, ignored);
        }
        if (ec)
        {
            if (context.metrics)
                context.metrics->handshakeFailed();
            ended("error:tls");
            return closeClient();
        }
        access.step = "greeting";
        readClientVersion();
    });
}

void ProxySession::readClientVersion()
{
    traceLine("ProxySession::readClientVersion");
    asio::async_read(
        *clientStream, asio::buffer(headerBuffer.data(), socks5::greetingSize),
        [this, self = shared_from_this()](const error_code& ec, std::size_t) {
            traceLine("ProxySession::readClientVersion inner");
            if (ec)
                return closeClient();
            auto greeting = std::span<const std::uint8_t, socks5::greetingSize>(
                headerBuffer.data(), socks5::greetingSize);
            const auto decision = socks5::decideGreeting(greeting, context.settings.allowNoAuth,
                                                         context.settings.acceptMethodLists);
            if (decision == GreetingDecision::readMoreMethods)
                return readClientMethods(headerBuffer[socks5::greetingMethodCount] - 1u);
            answerGreeting(decision);
        });
}

void ProxySession::readClientMethods(std::size_t count)
{
    // The method list of a greeting that offers several methods: the first
    // method is already in headerBuffer, the other count bytes follow.
    auto methods = std::make_shared<std::vector<std::uint8_t>>(count + 1, 0);
    (*methods)[0] = headerBuffer[socks5::greetingFirstMethod];
    asio::async_read(
        *clientStream, asio::buffer(methods->data() + 1, count),
        [this, self = shared_from_this(), methods](const error_code& ec, std::size_t) {
            if (ec)
                return closeClient();
            answerGreeting(socks5::decideMethodList(*methods, context.settings.allowNoAuth));
        });
}

void ProxySession::answerGreeting(GreetingDecision decision)
{
    switch (decision)
    {
    case GreetingDecision::userPassword:
        return sendServerVersion();
    case GreetingDecision::noAuth:
        return sendServerVersionNoAuth();
    case GreetingDecision::readMoreMethods: // the whole list is already read
    case GreetingDecision::refuse:
        break;
    }
    // A refusal gets no reply, only the close; with --error-replies the
    // method selection that says no method is acceptable.
    ended("refused:greeting");
    refuse(nullptr, {socks5::version, static_cast<std::uint8_t>(socks5::Method::noAcceptable)});
}

void ProxySession::sendServerVersion()
{
    traceLine("ProxySession::sendServerVersion");
    sendMethodReply(static_cast<std::uint8_t>(socks5::Method::userPassword),
                    "ProxySession::sendServerVersion inner", &ProxySession::readLoginPassword);
}

void ProxySession::sendServerVersionNoAuth()
{
    traceLine("ProxySession::sendServerVersionNoAuth");
    sendMethodReply(static_cast<std::uint8_t>(socks5::Method::noAuth),
                    "ProxySession::sendServerVersionNoAuth inner", &ProxySession::readConnectRequest);
}

void ProxySession::sendMethodReply(std::uint8_t method, const char* innerLine,
                                   void (ProxySession::*next)())
{
    using MethodReply = std::array<std::uint8_t, socks5::methodReplySize>;
    auto reply = std::make_shared<MethodReply>(MethodReply{socks5::version, method});
    asio::async_write(*clientStream, asio::buffer(*reply),
                      [this, self = shared_from_this(), reply, innerLine, next](const error_code& ec,
                                                                              std::size_t) {
                          traceLine(innerLine);
                          if (ec)
                              return closeClient();
                          (this->*next)();
                      });
}

void ProxySession::readLoginPassword()
{
    // The request is read by the lengths it carries, so a login of any other
    // length than the configured one is refused as soon as it is complete,
    // and how long the configured credentials are shows nowhere.
    access.step = "login";
    auto login = std::make_shared<LoginRequest>(socks5::loginHeadSize, 0);
    asio::async_read(*clientStream, asio::buffer(*login),
                     [this, self = shared_from_this(), login](const error_code& ec, std::size_t) {
                         if (ec || (*login)[socks5::loginVersion] != socks5::authVersion)
                             return closeClient();
                         readLoginUserName(login);
                     });
}

void ProxySession::readLoginUserName(std::shared_ptr<LoginRequest> login)
{
    // UNAME, then the PLEN byte that follows it.
    const std::size_t nameEnd = login->size() + (*login)[socks5::loginUserNameSize];
    login->resize(nameEnd + 1);
    asio::async_read(*clientStream, asio::buffer(login->data() + socks5::loginHeadSize,
                                                 nameEnd + 1 - socks5::loginHeadSize),
                     [this, self = shared_from_this(), login](const error_code& ec, std::size_t) {
                         if (ec)
                             return closeClient();
                         readLoginPasswordBytes(login);
                     });
}

void ProxySession::readLoginPasswordBytes(std::shared_ptr<LoginRequest> login)
{
    const std::size_t passwordStart = login->size();
    login->resize(passwordStart + login->back());
    asio::async_read(
        *clientStream, asio::buffer(login->data() + passwordStart, login->size() - passwordStart),
        [this, self = shared_from_this(), login](const error_code& ec, std::size_t) {
            if (ec)
                return closeClient();
            if (context.accessLog)
            {
                // The name only: the password is never recorded.
                const auto nameStart = login->begin() + socks5::loginHeadSize;
                access.user.assign(nameStart, nameStart + (*login)[socks5::loginUserNameSize]);
            }
            // The single user of --user is taken at once; any other login
            // goes to the users file's verifier, if there is one.
            const std::string& single = context.settings.userName;
            const bool singleUser =
                !single.empty() &&
                socks5::loginMatches(socks5::buildLoginRequest(single, context.settings.password), *login);
            if (!singleUser && verifyWithUsersFile(*login))
                return;
            if (!singleUser)
                return ended("refused:login"), refuse(nullptr, {socks5::authVersion, socks5::authFailure});
            sendAuthStatus();
        });
}

bool ProxySession::verifyWithUsersFile(LoginRequest& login)
{
    if (!context.verifier)
        return false;
    const std::string& single = context.settings.userName;
    const std::size_t nameSize = login[socks5::loginUserNameSize];
    const auto nameStart = login.begin() + socks5::loginHeadSize;
    std::string name(nameStart, nameStart + static_cast<std::ptrdiff_t>(nameSize));
    std::string password(nameStart + static_cast<std::ptrdiff_t>(nameSize) + 1, login.end());
    OPENSSL_cleanse(login.data(), login.size());
    auto answered = [this, self = shared_from_this()](bool accepted) {
        if (finished)
            return; // cut by a time limit meanwhile
        if (!accepted)
            return ended("refused:login"), refuse(nullptr, {socks5::authVersion, socks5::authFailure});
        sendAuthStatus();
    };
    // A hash costs milliseconds: it is checked on the verifier's threads, and
    // the answer comes back to this session's event loop. The single user's
    // name with a wrong password is refused as ever, after the same work.
    if (!single.empty() && name == single)
        context.verifier->refuseLikeAnyWrongLogin(std::move(password), clientAddress(),
                                                  clientStream->get_executor(), std::move(answered));
    else
        context.verifier->verify(std::move(name), std::move(password), clientAddress(),
                                 clientStream->get_executor(), std::move(answered));
    return true;
}

asio::ip::address ProxySession::clientAddress() const
{
    if (namedClient)
        return *namedClient;
    error_code ignored;
    return clientStream->lowest_layer().remote_endpoint(ignored).address();
}

void ProxySession::sendAuthStatus()
{
    asio::async_write(*clientStream,
                      asio::buffer(headerBuffer.data() + socks5::loginStatusOffset,
                                   socks5::loginStatusSize),
                      [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                          if (ec)
                              return fail(ec);
                          readConnectRequest();
                      });
}

void ProxySession::readConnectRequest()
{
    traceLine("ProxySession::readConnectRequest");
    access.step = "request";
    auto requestHead = std::make_shared<RequestHead>();
    asio::async_read(
        *clientStream, asio::buffer(*requestHead),
        [this, self = shared_from_this(), requestHead](const error_code& ec, std::size_t) {
            traceLine("ProxySession::readConnectRequest iner");
            if (ec)
                return fail(ec);
            switch (socks5::decideRequestHead(*requestHead))
            {
            case HeadDecision::domainName:
                return readConnectRequestPart2(requestHead);
            case HeadDecision::ipv4:
                return readConnectRequestPart2IpAddress(requestHead);
            case HeadDecision::unsupported:
            case HeadDecision::refuse:
                break;
            }
            // An address type other than a name or IPv4, a command other
            // than CONNECT: with --error-replies the reply that says so.
            ended("refused:request");
            const auto reply = socks5::headRefusal(*requestHead);
            if (context.settings.errorReplies && reply)
            {
                const auto bytes = socks5::buildFailureReply(*reply);
                return refuse(nullptr, {bytes.begin(), bytes.end()});
            }
            closeClient();
        });
}

void ProxySession::readConnectRequestPart2(std::shared_ptr<RequestHead> requestHead)
{
    auto requestTail = std::make_shared<RequestTail>(socks5::domainTailSize(*requestHead), 0);
    asio::async_read(*clientStream, asio::buffer(*requestTail),
                     [this, self = shared_from_this(), requestHead,
                      requestTail](const error_code& ec, std::size_t) {
                         if (ec)
                             return fail(ec);
                         resolveDestination(socks5::decodeDomainTail(*requestTail));
                     });
}

void ProxySession::readConnectRequestPart2IpAddress(std::shared_ptr<RequestHead> requestHead)
{
    auto requestTail = std::make_shared<RequestTail>(socks5::ipv4TailSize, 0);
    asio::async_read(
        *clientStream, asio::buffer(*requestTail),
        [this, self = shared_from_this(), requestHead, requestTail](const error_code& ec,
                                                                    std::size_t) {
            if (ec)
                return fail(ec);
            stage = Stage::connecting;
            access.step = "connect";
            Ipv4Bytes ipv4Bytes;
            auto record = socks5::decodeIpv4Tail(
                (*requestHead)[socks5::requestFirstAddressByte],
                std::span<const std::uint8_t, socks5::ipv4TailSize>(requestTail->data(),
                                                                    socks5::ipv4TailSize),
                ipv4Bytes);
            if (context.accessLog)
                access.host = record.host, access.port = record.port;
            // Dotted decimal text never consults a name server, so it is
            // resolved here at once, with the same query as a name.
            error_code lookupError;
            auto endpoints = LookupService::resolve(eventLoop(), record.host, record.port, lookupError);
            if (lookupError)
                return ended("error:lookup"), refuse(lookupError, socks5::Reply::hostUnreachable);
            doConnectOutputIpAddress(std::move(endpoints), std::move(record), ipv4Bytes);
        });
}

void ProxySession::resolveDestination(ConnectRequestRecord record)
{
    // A name lookup can take as long as the name servers like (some 9 s when
    // they never answer); it waits on the event loop without blocking it, so
    // no other client waits for it.
    stage = Stage::connecting;
    access.step = "connect";
    if (context.accessLog)
        access.host = record.host, access.port = record.port;
    auto host = record.host;
    const auto port = record.port;
    auto hold = std::make_shared<std::shared_ptr<ProxySession>>(shared_from_this());
    lookupHold = hold;
    const auto lookupStart = std::chrono::steady_clock::now();
    if (context.metrics)
        context.metrics->lookupStarted();
    asio::use_service<LookupService>(eventLoop()).lookup(
        std::move(host), port,
        [this, hold, record = std::move(record), lookupStart, metrics = context.metrics](
            const error_code& ec, tcp::resolver::results_type endpoints) mutable {
            // The lookup ends here even when its session is gone.
            if (metrics)
                metrics->lookupEnded(std::chrono::steady_clock::now() - lookupStart);
            const auto self = std::move(*hold);
            if (!self)
                return; // abandoned by a time limit
            if (ec)
                return ended("error:lookup"), refuse(ec, socks5::Reply::hostUnreachable);
            doConnectOutput(std::move(endpoints), std::move(record));
        });
}

void ProxySession::doConnectOutput(tcp::resolver::results_type endpoints, ConnectRequestRecord record)
{
    connectDestination(std::move(endpoints), std::move(record), std::nullopt);
}

void ProxySession::doConnectOutputIpAddress(tcp::resolver::results_type endpoints,
                                            ConnectRequestRecord record, Ipv4Bytes ipv4Bytes)
{
    connectDestination(std::move(endpoints), std::move(record), ipv4Bytes);
}

void ProxySession::connectDestination(tcp::resolver::results_type endpoints,
                                      ConnectRequestRecord record, std::optional<Ipv4Bytes> ipv4Bytes)
{
    // The destination rules hold for every address a name resolves to: the
    // connect tries only those they allow.
    const DestinationRules& rules = context.settings.destinationRules;
    std::vector<tcp::endpoint> allowed;
    std::optional<std::string> refusedBy;
    for (const auto& entry : endpoints)
    {
        auto why = rules.empty() ? std::nullopt : rules.refusal(entry.endpoint().address(), entry.endpoint().port());
        if (!why)
            allowed.push_back(entry.endpoint());
        else if (!refusedBy)
            refusedBy = std::move(why);
    }
    if (allowed.empty() && refusedBy)
    {
        const auto bytes = socks5::buildFailureReply(socks5::Reply::notAllowed);
        ended("refused:rule");
        return refuse(("Destination not allowed: " + *refusedBy).c_str(), {bytes.begin(), bytes.end()});
    }
    asio::async_connect(outputSocket, allowed,
                        [this, self = shared_from_this(), record = std::move(record),
                         ipv4Bytes](const error_code& ec, const tcp::endpoint& connected) mutable {
                            if (ec)
                            {
                                const auto failure = connectFailure(ec);
                                return ended(failure.outcome), refuse(ec, failure.reply);
                            }
                            if (context.accessLog)
                                access.connected = connected;
                            if (ipv4Bytes)
                                return sendConnectResponseIpAddress(std::move(record), *ipv4Bytes);
                            sendConnectResponse(std::move(record));
                        });
}

void ProxySession::sendConnectResponse(ConnectRequestRecord record)
{
    sendReply(std::make_shared<std::vector<std::uint8_t>>(socks5::buildDomainReply(record)));
}

void ProxySession::sendConnectResponseIpAddress(ConnectRequestRecord record, Ipv4Bytes ipv4Bytes)
{
    sendReply(std::make_shared<std::vector<std::uint8_t>>(
        socks5::buildIpv4Reply(ipv4Bytes, record.port)));
}

void ProxySession::sendReply(std::shared_ptr<std::vector<std::uint8_t>> reply)
{
    stage = Stage::replying;
    asio::async_write(*clientStream, asio::buffer(*reply),
                      [this, self = shared_from_this(), reply](const error_code& ec, std::size_t) {
                          if (ec)
                              return connectFailed(ec);
                          // The relay tries the destination's socket at once
                          // and must never be held up by it.
                          error_code modeError;
                          outputSocket.non_blocking(true, modeError);
                          if (modeError)
                              return connectFailed(modeError);
                          startRelay();
                          transferDataForward();
                          transferDataBackward();
                      });
}

namespace
{
/// The one copy a relayed chunk costs: a buffer exactly as long as the chunk,
/// owned by the write's handler. It is not what keeps the read buffer free:
/// each direction starts its next read only once that write has completed,
/// so nothing reads into the read buffer while its chunk is written, and the
/// write could go out of the read buffer itself.
std::shared_ptr<std::uint8_t[]> copyChunk(const std::uint8_t* data, std::size_t size)
{
    auto chunk = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(chunk.get(), data, size);
    return chunk;
}
} // namespace

void ProxySession::transferDataForward()
{
    // The other direction may have closed both connections since this one
    // was set to go on: it ends as a read of its own would have ended then.
    if (relayClosed())
        return (void)relayForward(asio::error::operation_aborted, 0);
    // Chunks that are already there are relayed here, each as soon as the
    // last one is written, without a turn of the event loop (and its poll)
    // between them; after a few the loop gets its turn for other sessions.
    for (int chunk = 0; chunk != chunksPerTurn; ++chunk)
    {
        const TlsStream::Outcome read = clientStream->readNow(asio::buffer(forwardBuffer));
        if (read.wait != TlsStream::Wait::none)
            return clientStream->async_resume_read(
                asio::buffer(forwardBuffer), read.wait,
                [this, self = shared_from_this()](const error_code& ec, std::size_t size) {
                    if (relayForward(ec, size))
                        transferDataForward();
                });
        if (!relayForward(read.ec, read.bytes))
            return;
    }
    asio::post(eventLoop(), [this, self = shared_from_this()] { transferDataForward(); });
}

bool ProxySession::relayClosed()
{
    return !outputSocket.is_open() || !clientStream->lowest_layer().is_open();
}

bool ProxySession::relayForward(const error_code& ec, std::size_t size)
{
    if (ec && context.settings.halfClose &&
        (ec == asio::error::eof || ec == ssl::error::stream_truncated))
        return ended("closed:client"), endForward(ec), false;
    if (ec)
        return ended("closed:client"), relayFailed(ec), false;
    if (context.settings.idleTimeout.count() != 0)
        lastActivity = std::chrono::steady_clock::now();
    auto chunk = copyChunk(forwardBuffer.data(), size);
    error_code writeError;
    const std::size_t written = outputSocket.write_some(asio::buffer(chunk.get(), size), writeError);
    if (!writeError && written == size)
    {
        access.up += written;
        return true;
    }
    if (writeError && writeError != asio::error::would_block)
        return ended("closed:destination"), relayFailed(writeError), false;
    // The destination takes the rest when it can; the next read starts only
    // once this chunk is written: a slow destination holds the client back
    // instead of filling memory.
    access.up += written;
    asio::async_write(outputSocket, asio::buffer(chunk.get() + written, size - written),
                      [this, self = shared_from_this(), chunk](const error_code& ec, std::size_t rest) {
                          access.up += rest;
                          if (ec)
                              return ended("closed:destination"), relayFailed(ec);
                          transferDataForward();
                      });
    return false;
}

void ProxySession::transferDataBackward()
{
    if (relayClosed())
        return (void)relayBackward(asio::error::operation_aborted, 0);
    for (int chunk = 0; chunk != chunksPerTurn; ++chunk)
    {
        error_code ec;
        const std::size_t size = outputSocket.read_some(asio::buffer(backwardBuffer), ec);
        if (ec == asio::error::would_block)
            return outputSocket.async_wait(tcp::socket::wait_read,
                                           [this, self = shared_from_this()](const error_code& ec) {
                                               if (ec)
                                                   return ended("closed:destination"), relayFailed(ec);
                                               transferDataBackward();
                                           });
        if (!relayBackward(ec, size))
            return;
    }
    asio::post(eventLoop(), [this, self = shared_from_this()] { transferDataBackward(); });
}

static_assert(ProxySession::relayBufferSize <= TlsStream::maxWriteSize,
              "a relayed chunk goes to the client in one write");

bool ProxySession::relayBackward(const error_code& ec, std::size_t size)
{
    if (ec == asio::error::eof && context.settings.halfClose)
        return ended("closed:destination"), endBackward(ec), false;
    if (ec)
        return ended("closed:destination"), relayFailed(ec), false;
    if (context.settings.idleTimeout.count() != 0)
        lastActivity = std::chrono::steady_clock::now();
    auto chunk = copyChunk(backwardBuffer.data(), size);
    std::size_t accepted = 0;
    const TlsStream::Outcome write = clientStream->writeNow(asio::buffer(chunk.get(), size), accepted);
    if (write.wait == TlsStream::Wait::none)
    {
        if (write.ec)
            return ended("closed:client"), relayFailed(write.ec), false;
        access.down += write.bytes;
        return true;
    }
    clientStream->async_resume_write(asio::buffer(chunk.get(), size), accepted, write.wait,
                                     [this, self = shared_from_this(), chunk](const error_code& ec,
                                                                             std::size_t written) {
                                         access.down += written;
                                         if (ec)
                                             return ended("closed:client"), relayFailed(ec);
                                         transferDataBackward();
                                     });
    return false;
}

void ProxySession::endForward(const error_code& ec)
{
    traceLine(ec.message());
    error_code ignored;
    outputSocket.shutdown(tcp::socket::shutdown_send, ignored);
    forwardEnded = true;
    endRelayWhenBothEnded();
}

void ProxySession::endBackward(const error_code& ec)
{
    traceLine(ec.message());
    clientStream->async_shutdown_send([this, self = shared_from_this()](const error_code& ec) {
        if (ec)
            return relayFailed(ec);
        backwardEnded = true;
        endRelayWhenBothEnded();
    });
}

void ProxySession::endRelayWhenBothEnded()
{
    if (!forwardEnded || !backwardEnded)
        return; // the other direction goes on and keeps the session
    closeOutput();
    closeClient();
}

void ProxySession::closeClient()
{
    error_code ignored;
    clientStream->lowest_layer().close(ignored);
}

void ProxySession::closeOutput()
{
    error_code ignored;
    outputSocket.close(ignored);
}

void ProxySession::fail(const error_code& ec)
{
    if (!finished)
        traceLine(ec.message());
    closeClient();
}

void ProxySession::connectFailed(const error_code& ec)
{
    fail(ec);
    closeOutput();
}

void ProxySession::relayFailed(const error_code& ec)
{
    // Closing both sockets makes the other direction's pending operation
    // complete at once, so both loops end and the session goes with them.
    if (!finished)
        traceLine(ec.message());
    closeOutput();
    closeClient();
}

void ProxySession::startHandshakeTimer()
{
    const auto limit = context.settings.handshakeTimeout;
    if (limit.count() == 0)
        return;
    // The timer holds no reference: a session that ends before its limit
    // goes at once, and its destruction cancels the wait.
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](const error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->stage == Stage::relay)
            return;
        self->timedOut("Handshake timed out", "timeout:handshake");
    });
}

void ProxySession::startRelay()
{
    stage = Stage::relay;
    access.step = "relay";
    ticket.reachedRelay();
    const auto limit = context.settings.idleTimeout;
    if (limit.count() == 0)
    {
        timer.cancel();
        return;
    }
    lastActivity = std::chrono::steady_clock::now();
    armIdleTimer(lastActivity + limit);
}

void ProxySession::armIdleTimer(std::chrono::steady_clock::time_point expiry)
{
    // One wait per idle period, not one per chunk: each chunk only notes its
    // time, and the wait, when it ends, looks whether one came meanwhile.
    timer.expires_at(expiry);
    timer.async_wait([weak = weak_from_this()](const error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->finished)
            return;
        const auto due = self->lastActivity + self->context.settings.idleTimeout;
        if (std::chrono::steady_clock::now() < due)
            return self->armIdleTimer(due);
        self->timedOut("Relay idle timed out", "timeout:idle");
    });
}

void ProxySession::timedOut(const char* line, const char* outcome)
{
    if (finished)
        return;
    ended(outcome);
    traceLine(line);
    // The lookup, if one is pending, no longer keeps the session.
    if (auto hold = lookupHold.lock())
        hold->reset();
    if (stage == Stage::connecting)
        return refuse(nullptr, [] {
            const auto bytes = socks5::buildFailureReply(socks5::Reply::ttlExpired);
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }());
    finished = true;
    closeOutput();
    closeClient();
}

void ProxySession::refuse(const error_code& ec, socks5::Reply reply)
{
    if (finished)
        return;
    traceLine(ec.message());
    const auto bytes = socks5::buildFailureReply(reply);
    refuse(nullptr, {bytes.begin(), bytes.end()});
}

void ProxySession::refuse(const char* line, std::vector<std::uint8_t> message)
{
    if (finished)
        return;
    if (line != nullptr)
        traceLine(line);
    finished = true;
    if (!context.settings.errorReplies)
    {
        closeClient();
        return closeOutput();
    }
    closeOutput();
    // Written as one record; the close follows its completion whatever it was.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(message));
    asio::async_write(*clientStream, asio::buffer(*bytes),
                      [this, self = shared_from_this(), bytes](const error_code&, std::size_t) {
                          closeClient();
                      });
}

Metrics::Outcome ProxySession::metricsOutcome() const
{
    const std::string_view outcome = access.outcome != nullptr ? access.outcome : "";
    if (outcome == "refused:greeting")
        return Metrics::Outcome::refusedGreeting;
    if (outcome == "refused:login")
        return Metrics::Outcome::refusedLogin;
    if (outcome == "refused:rule")
        return Metrics::Outcome::refusedRule;
    if (outcome == "refused:request")
        return Metrics::Outcome::refusedRequest;
    if (outcome == "error:lookup")
        return Metrics::Outcome::lookupFailed;
    if (outcome.starts_with("error:") && access.step == std::string_view("connect"))
        return Metrics::Outcome::connectFailed;
    if (outcome.starts_with("timeout:"))
        return Metrics::Outcome::timeout;
    if (stage == Stage::relay)
        return Metrics::Outcome::relayed;
    return Metrics::Outcome::closedEarly;
}

void ProxySession::ended(const char* outcome)
{
    // The first cause is the one: what its closing sets off comes after.
    if (access.outcome != nullptr)
        return;
    access.outcome = outcome;
    if (context.metrics && outcome == std::string_view("refused:login"))
        context.metrics->loginFailed();
}

ProxySession::ConnectFailure ProxySession::connectFailure(const error_code& connectError)
{
    // What a failed outbound connection tells the client (with
    // --error-replies) and the access log; anything else is a general failure.
    static const struct
    {
        boost::system::errc::errc_t error;
        ConnectFailure failure;
    } known[] = {
        {boost::system::errc::connection_refused, {socks5::Reply::connectionRefused, "error:connection-refused"}},
        {boost::system::errc::network_unreachable,
         {socks5::Reply::networkUnreachable, "error:network-unreachable"}},
        {boost::system::errc::host_unreachable, {socks5::Reply::hostUnreachable, "error:host-unreachable"}},
        {boost::system::errc::timed_out, {socks5::Reply::hostUnreachable, "error:connect-timed-out"}},
    };
    for (const auto& entry : known)
        if (connectError == entry.error)
            return entry.failure;
    return {socks5::Reply::generalFailure, "error:connect"};
}

asio::io_context& ProxySession::eventLoop()
{
    return clientStream->get_executor().context();
}
