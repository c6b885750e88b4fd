#include "session/ProxySession.hpp"

#include "common/Trace.hpp"
#include "net/LookupService.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

using socks5::GreetingDecision;
using socks5::HeadDecision;

ProxySession::ProxySession(std::shared_ptr<TlsStream> stream, SessionContext& context)
    : clientStream(std::move(stream)),
      outputSocket(clientStream->get_executor()),
      context(context)
{
    // The greeting bytes and the relay buffers are left as they are: every
    // byte is written by a read before it is used.
    headerBuffer[socks5::loginStatusOffset] = socks5::authVersion;
    headerBuffer[socks5::loginStatusOffset + 1] = socks5::authSuccess;
    traceLine("ProxySession Create");
}

ProxySession::~ProxySession()
{
    traceLine("ProxySession Destroy");
}

void ProxySession::start()
{
    traceLine("ProxySession::start");
    asyncHandshake();
}

void ProxySession::asyncHandshake()
{
    traceLine("ProxySession::asyncHandshake");
    clientStream->async_handshake([this, self = shared_from_this()](const error_code& ec) {
        traceLine("ProxySession::asyncHandshake inner");
        if (ec)
            return closeClient();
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
    // A refusal gets no reply, only the close.
    closeClient();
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
            const auto expected =
                socks5::buildLoginRequest(context.settings.userName, context.settings.password);
            if (!socks5::loginMatches(expected, *login))
                return closeClient();
            sendAuthStatus();
        });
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
                // Nothing further is started: the session ends with this
                // handler, and its destruction closes the client connection.
                return;
            case HeadDecision::refuse:
                break;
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
            Ipv4Bytes ipv4Bytes;
            auto record = socks5::decodeIpv4Tail(
                (*requestHead)[socks5::requestFirstAddressByte],
                std::span<const std::uint8_t, socks5::ipv4TailSize>(requestTail->data(),
                                                                    socks5::ipv4TailSize),
                ipv4Bytes);
            // Dotted decimal text never consults a name server, so it is
            // resolved here at once, with the same query as a name.
            error_code lookupError;
            auto endpoints = LookupService::resolve(eventLoop(), record.host, record.port, lookupError);
            if (lookupError)
                return fail(lookupError);
            doConnectOutputIpAddress(std::move(endpoints), std::move(record), ipv4Bytes);
        });
}

void ProxySession::resolveDestination(ConnectRequestRecord record)
{
    // A name lookup can take as long as the name servers like (some 9 s when
    // they never answer); it waits on the event loop without blocking it, so
    // no other client waits for it.
    auto host = record.host;
    const auto port = record.port;
    asio::use_service<LookupService>(eventLoop()).lookup(
        std::move(host), port,
        [this, self = shared_from_this(), record = std::move(record)](
            const error_code& ec, tcp::resolver::results_type endpoints) mutable {
            if (ec)
                return fail(ec);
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
    asio::async_connect(outputSocket, endpoints,
                        [this, self = shared_from_this(), record = std::move(record),
                         ipv4Bytes](const error_code& ec, const tcp::endpoint&) mutable {
                            if (ec)
                                return connectFailed(ec);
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
    asio::async_write(*clientStream, asio::buffer(*reply),
                      [this, self = shared_from_this(), reply](const error_code& ec, std::size_t) {
                          if (ec)
                              return connectFailed(ec);
                          transferDataForward();
                          transferDataBackward();
                      });
}

namespace
{
/// The one copy a relayed chunk costs: a buffer exactly as long as the chunk,
/// owned by the write's handler. It is not what keeps the read buffer free:
/// each direction starts its next read only from that write's completion
/// handler, so nothing reads into the read buffer while its chunk is written,
/// and the write could go out of the read buffer itself.
std::shared_ptr<std::uint8_t[]> copyChunk(const std::uint8_t* data, std::size_t size)
{
    auto chunk = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(chunk.get(), data, size);
    return chunk;
}
} // namespace

void ProxySession::transferDataForward()
{
    clientStream->async_read_some(
        asio::buffer(forwardBuffer),
        [this, self = shared_from_this()](const error_code& ec, std::size_t size) {
            if (ec && context.settings.halfClose &&
                (ec == asio::error::eof || ec == ssl::error::stream_truncated))
                return endForward(ec);
            if (ec)
                return relayFailed(ec);
            auto chunk = copyChunk(forwardBuffer.data(), size);
            // The next read starts only once this chunk is written: a slow
            // destination holds the client back instead of filling memory.
            asio::async_write(outputSocket, asio::buffer(chunk.get(), size),
                              [this, self, chunk](const error_code& ec, std::size_t) {
                                  if (ec)
                                      return relayFailed(ec);
                                  transferDataForward();
                              });
        });
}

void ProxySession::transferDataBackward()
{
    outputSocket.async_read_some(
        asio::buffer(backwardBuffer),
        [this, self = shared_from_this()](const error_code& ec, std::size_t size) {
            if (ec == asio::error::eof && context.settings.halfClose)
                return endBackward(ec);
            if (ec)
                return relayFailed(ec);
            auto chunk = copyChunk(backwardBuffer.data(), size);
            asio::async_write(*clientStream, asio::buffer(chunk.get(), size),
                              [this, self, chunk](const error_code& ec, std::size_t) {
                                  if (ec)
                                      return relayFailed(ec);
                                  transferDataBackward();
                              });
        });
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
    traceLine(ec.message());
    closeOutput();
    closeClient();
}

asio::io_context& ProxySession::eventLoop()
{
    return clientStream->get_executor().context();
}
