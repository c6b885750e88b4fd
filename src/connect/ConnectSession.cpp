/*
 * Carries one local SOCKS5 client to the server over TLS: it answers the greeting, reads the
 * request, logs in at the server and relays bytes both ways, or hands a UDP ASSOCIATE to
 * ConnectUdp. The work is a chain of asynchronous steps whose handlers hold a shared pointer, so
 * the session lives while an operation is pending. Once stage is finished, server handlers return
 * without acting, so one failure is not reported twice. Successive steps reuse header as scratch
 * space, whereas request is kept, being first sent to the server and later turned into the local
 * reply.
 */
#include "connect/ConnectSession.hpp"

#include "net/LookupService.hpp"
#include "socks5/ClientSide.hpp"
#include "socks5/Datagram.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include <algorithm>

namespace
{
// These overloads give the byte that goes on the wire, so that the enums can be compared with
// received bytes and put into messages.
constexpr std::uint8_t byte(socks5::Method m) { return static_cast<std::uint8_t>(m); }
constexpr std::uint8_t byte(socks5::Command c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t byte(socks5::Reply r) { return static_cast<std::uint8_t>(r); }

// Counts a TCP end without a TLS closure alert as an end too. The login and reply steps read
// either form as the server's way of saying no, not as a network fault.
bool endOfStream(const error_code& ec)
{
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}
} // namespace

// contextHold keeps the shared context alive for as long as the session, and context is a plain
// reference into it. The TLS stream and the timer use the io_context of the accepted socket; the
// cast relies on that socket having been created on an io_context.
ConnectSession::ConnectSession(tcp::socket localIn, std::shared_ptr<ConnectContext> contextIn)
    : local(std::move(localIn)),
      contextHold(std::move(contextIn)),
      context(*contextHold),
      server(std::make_unique<TlsStream>(static_cast<asio::io_context&>(local.get_executor().context()),
                                         context.check.context(), TlsStream::Role::client)),
      timer(local.get_executor())
{
}

// Covers the sessions that end in the middle of a local login, where the wipe after the comparison
// is not reached and header still holds part of a password.
ConnectSession::~ConnectSession()
{
    OPENSSL_cleanse(header.data(), header.size());
}

// Separate from the constructor because the steps call shared_from_this, which works only once a
// shared_ptr owns the session. The caller may drop its own pointer afterwards, since the pending
// read holds one.
void ConnectSession::start()
{
    readGreeting();
}

void ConnectSession::readGreeting()
{
    // Two bytes come first, the version and the number of methods. The greeting 05 01 00 gives a
    // count of 1, and readMethods then reads the single byte 00.
    asio::async_read(local, asio::buffer(header.data(), 2),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec || header[socks5::greetingVersion] != socks5::version)
                             return closeBoth(); // not SOCKS5: nothing it would understand
                         const std::uint8_t methods = header[socks5::greetingMethodCount];
                         if (methods == 0)
                             return refuseLocal({socks5::version, byte(socks5::Method::noAcceptable)});
                         readMethods(methods);
                     });
}

// Overwrites header from its start with the method list, which can be up to 255 bytes long.
// Exactly one method is acceptable, depending on whether a local login is configured: a client
// that offers only "no authentication" is turned away when a login is required, and the reverse
// holds as well.
void ConnectSession::readMethods(std::size_t count)
{
    asio::async_read(
        local, asio::buffer(header.data(), count),
        [this, self = shared_from_this(), count](const error_code& ec, std::size_t) {
            if (ec)
                return closeBoth();
            const auto wanted = context.settings.localLogin() ? socks5::Method::userPassword
                                                               : socks5::Method::noAuth;
            const auto end = header.begin() + static_cast<std::ptrdiff_t>(count);
            if (std::find(header.begin(), end, byte(wanted)) == end)
            {
                ++context.stats.failed;
                context.report(std::string("local client: its greeting does not offer ") +
                               (context.settings.localLogin() ? "user name/password (a local login is required)"
                                                              : "no authentication"));
                return refuseLocal({socks5::version, byte(socks5::Method::noAcceptable)});
            }
            // Lives on the heap and is captured by the handler because async_write does not copy
            // the bytes; a local array would be gone before they are sent.
            auto reply = std::make_shared<std::array<std::uint8_t, 2>>(
                std::array<std::uint8_t, 2>{socks5::version, byte(wanted)});
            asio::async_write(local, asio::buffer(*reply),
                              [this, self, reply, wanted](const error_code& ec, std::size_t) {
                                  if (ec)
                                      return closeBoth();
                                  if (wanted == socks5::Method::userPassword)
                                      return readLocalLogin();
                                  readRequest();
                              });
        });
}

// A login arrives as version, name length, name, password length, password. The two lengths are
// known only along the way, so it takes three reads, which all collect in header.
void ConnectSession::readLocalLogin()
{
    asio::async_read(local, asio::buffer(header.data(), socks5::loginHeadSize),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec)
                             return closeBoth();
                         loginSize = socks5::loginHeadSize;
                         // UNAME and PLEN next.
                         readLocalLoginRest(std::size_t{header[socks5::loginUserNameSize]} + 1, true);
                     });
}

// Appends size bytes at loginSize and runs twice. For "bob" with password "pw" the head takes 2
// bytes, the first run reads 3 + 1 and brings loginSize to 6, the last of those bytes says 2, and
// the second run ends at 8. The longest login takes 2 + 255 + 1 + 255 = 513 bytes, and header must
// have room for it.
void ConnectSession::readLocalLoginRest(std::size_t size, bool passwordNext)
{
    asio::async_read(
        local, asio::buffer(header.data() + loginSize, size),
        [this, self = shared_from_this(), size, passwordNext](const error_code& ec, std::size_t) {
            if (ec)
                return closeBoth();
            loginSize += size;
            if (passwordNext)
                return readLocalLoginRest(header[loginSize - 1], false);
            // Builds the complete message that a correct client would send and compares it with
            // the complete message received, so name, lengths and password are judged together and
            // the report cannot say which of them was wrong.
            const auto expected =
                socks5::buildLoginRequest(context.settings.localUserName, context.settings.localPassword);
            const bool good = socks5::loginMatches(expected, std::span(header.data(), loginSize));
            // Wiped before the result is looked at, so that both outcomes are covered.
            // OPENSSL_cleanse is used because the compiler may drop a plain memset whose result is
            // not read again.
            OPENSSL_cleanse(header.data(), loginSize);
            if (!good)
            {
                ++context.stats.failed;
                context.report("local client: wrong local user name or password");
                return refuseLocal({socks5::authVersion, socks5::authFailure});
            }
            auto status = std::make_shared<std::array<std::uint8_t, 2>>(
                std::array<std::uint8_t, 2>{socks5::authVersion, socks5::authSuccess});
            asio::async_write(local, asio::buffer(*status),
                              [this, self, status](const error_code& ec, std::size_t) {
                                  if (ec)
                                      return closeBoth();
                                  readRequest();
                              });
        });
}

// The head includes the first byte of the address, because for a host name that byte is its
// length. An IPv4 request has 5 bytes here and 5 to follow (3 of the address, 2 of the port); for
// "example.com" 11 + 2 = 13 follow.
void ConnectSession::readRequest()
{
    request.resize(socks5::requestHeadSize);
    asio::async_read(
        local, asio::buffer(request),
        [this, self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec)
                return closeBoth();
            if (request[socks5::messageVersion] != socks5::version ||
                request[socks5::messageReserved] != socks5::reserved)
                return closeBoth();
            const std::size_t rest =
                socks5::tailSize(request[socks5::messageAddressType], request[socks5::requestFirstAddressByte]);
            // With an unknown address type the length of the rest cannot be known, so the refusal
            // is sent without reading further.
            if (rest == 0)
                return refuseRequest(socks5::Reply::addressTypeNotSupported, "unknown address type");
            readRequestTail(rest);
        });
}

void ConnectSession::readRequestTail(std::size_t size)
{
    // Growing the vector keeps the head already read, so request ends up holding the whole message
    // as the client sent it.
    request.resize(socks5::requestHeadSize + size);
    asio::async_read(local, asio::buffer(request.data() + socks5::requestHeadSize, size),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec)
                             return closeBoth();
                         // Read whole before it is refused, so that the
                         // refusal is not lost to a reset.
                         if (request[socks5::messageCode] == byte(socks5::Command::udpAssociate))
                             return openUdpPort();
                         if (request[socks5::messageCode] != byte(socks5::Command::connect))
                             return refuseRequest(socks5::Reply::commandNotSupported, "only CONNECT is carried");
                         findServer();
                     });
}

// From here on an engaged udpPort marks the session as a UDP one, and the later server steps test
// it. The port is opened before the server is contacted, so a local failure costs no connection.
void ConnectSession::openUdpPort()
{
    error_code ec;
    udpPort.emplace(ConnectUdp::openPort(local, ec));
    if (ec)
        return refuseRequest(socks5::Reply::generalFailure,
                             "cannot open a UDP port for UDP ASSOCIATE: " + ec.message());
    findServer();
}

std::string ConnectSession::destinationText() const
{
    return socks5::destinationText(request);
}

// Starts the one time limit that covers lookup, connection, TLS handshake, login and reply
// together; it is not renewed between the steps.
void ConnectSession::findServer()
{
    stage = Stage::server;
    timer.expires_after(context.settings.serverTimeout);
    // Holds only a weak pointer, so a waiting timer does not keep an ended session alive. The
    // stage is tested as well because cancel cannot call back a handler that is already queued.
    timer.async_wait([weak = weak_from_this()](const error_code& ec) {
        auto self = weak.lock();
        if (!ec && self && self->stage == Stage::server)
            self->serverTimedOut();
    });
    // A lookup is shared by the sessions of the context: one that ends at second 0 serves those
    // that get here before second 60.
    if (context.serverEndpoints && std::chrono::steady_clock::now() < context.serverEndpointsUntil)
        return connectServer(*context.serverEndpoints);
    asio::use_service<LookupService>(static_cast<asio::io_context&>(local.get_executor().context()))
        .lookup(context.settings.serverHost, context.settings.serverPort,
                [this, self = shared_from_this()](const error_code& ec, tcp::resolver::results_type endpoints) {
                    // The limit may have passed during the lookup. The local client has then been
                    // answered already, and no connection may be started for it.
                    if (stage == Stage::finished)
                        return;
                    if (ec)
                        return failServer("cannot look up the server's name: " + ec.message());
                    context.serverEndpoints = endpoints;
                    context.serverEndpointsUntil = std::chrono::steady_clock::now() + ConnectContext::lookupLifetime;
                    connectServer(endpoints);
                });
}

void ConnectSession::connectServer(const tcp::resolver::results_type& endpoints)
{
    // Tries the addresses in turn until one accepts. After a timeout the socket is closed and this
    // handler still runs, with an error; the stage test keeps that from being counted as a second
    // failure.
    asio::async_connect(server->lowest_layer(), endpoints,
                        [this, self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                            if (stage == Stage::finished)
                                return;
                            if (ec)
                            {
                                // Perhaps it moved: the next session looks it up again.
                                context.serverEndpoints.reset();
                                return failServer("unreachable: " + ec.message());
                            }
                            // Without this, small relayed chunks could be held back by the kernel
                            // to be joined with later ones. A failure to set it costs speed and
                            // nothing else, so it is ignored.
                            error_code ignored;
                            server->lowest_layer().set_option(tcp::no_delay(true), ignored);
                            handshakeServer();
                        });
}

// The certificate check and the session ticket must be in place before the handshake starts, since
// the handshake uses both. presentedPin is handed to the check here and again to failureText, so
// that a failure can be described with it.
void ConnectSession::handshakeServer()
{
    SSL* ssl = server->native_handle();
    context.check.prepare(ssl, presentedPin);
    context.tickets.offer(ssl);
    server->async_handshake([this, self = shared_from_this()](const error_code& ec) {
        if (stage == Stage::finished)
            return;
        SSL* ssl = server->native_handle();
        if (ec)
            return failServer(ServerCertificateCheck::failureText(ssl, ec, presentedPin,
                                                                  context.settings.serverName));
        if (SSL_session_reused(ssl) == 1)
            ++context.stats.resumedHandshakes;
        else
            ++context.stats.fullHandshakes;
        sendToServer();
    });
}

// Does not wait for the server between the parts, which saves round trips. The answers still come
// one after another, and the read steps below take them in that order: method, login status (left
// out with a certificate login), reply.
void ConnectSession::sendToServer()
{
    // The server's default greeting (exactly one method, user name/password),
    // the login and the request, in one write; with a certificate for the
    // login, the greeting offers "no authentication" alone and the request.
    // A UDP ASSOCIATE asks for datagrams inside this stream.
    serverMessage = socks5::clientOpening(context.settings.userName, context.settings.password,
                                          udpPort ? socks5::buildStreamAssociateRequest() : request);
    asio::async_write(*server, asio::buffer(serverMessage),
                      [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                          // Comes before the stage test, so that the password is wiped even if the
                          // session ended during the write.
                          OPENSSL_cleanse(serverMessage.data(), serverMessage.size());
                          if (stage == Stage::finished)
                              return;
                          if (ec)
                              return failServer("lost the connection while logging in: " + ec.message());
                          readServerMethod();
                      });
}

// Reads exactly the size of this answer. Whatever the server sent after it stays in the stream for
// the next step.
void ConnectSession::readServerMethod()
{
    asio::async_read(*server, asio::buffer(header.data(), socks5::methodReplySize),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (stage == Stage::finished)
                             return;
                         // Under TLS 1.3 the client's handshake can complete before the server has
                         // judged the client certificate, so a refusal of it may first show up in
                         // this read.
                         if (const auto refusal = ServerCertificateCheck::clientCertificateRefusal(
                                 ec, !context.settings.certFile.empty());
                             !refusal.empty())
                             return failServer(refusal);
                         if (ec)
                             return failServer("closed the connection after the greeting: " + ec.message());
                         const bool byCertificate = context.settings.loginByCertificate();
                         // The greeting offered one method, so the server must name that same one.
                         // Anything else, "no acceptable method" included, ends the session.
                         const auto offered = byCertificate ? socks5::Method::noAuth : socks5::Method::userPassword;
                         if (header[socks5::greetingVersion] != socks5::version ||
                             header[socks5::selectedMethod] != byte(offered))
                             return failServer(std::string("refused the greeting: it does not take ") +
                                               (byCertificate ? "a login by certificate (no authentication)"
                                                              : "user name/password"));
                         if (byCertificate)
                             return readServerReply();
                         readServerLoginStatus();
                     });
}

void ConnectSession::readServerLoginStatus()
{
    asio::async_read(*server, asio::buffer(header.data(), socks5::loginStatusSize),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (stage == Stage::finished)
                             return;
                         const std::string refused =
                             "login as '" + context.settings.userName + "' refused: wrong user name or password";
                         // Unless it runs with --error-replies, the server
                         // answers a wrong login by closing the connection.
                         if (endOfStream(ec))
                             return failServer(refused);
                         if (ec)
                             return failServer("lost the connection while logging in: " + ec.message());
                         if (header[socks5::statusVersion] != socks5::authVersion ||
                             header[socks5::statusCode] != socks5::authSuccess)
                             return failServer(refused);
                         readServerReply();
                     });
}

// A reply has the layout of a request, with the result code in the place of the command, so the
// same offsets and tailSize serve for both.
void ConnectSession::readServerReply()
{
    asio::async_read(*server, asio::buffer(header.data(), socks5::requestHeadSize),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (stage == Stage::finished)
                             return;
                         // A server that does not serve UDP (an older one, or one
                         // without --udp) refuses it, or closes.
                         if (endOfStream(ec) && udpPort)
                             return failServer("closed the connection instead of answering UDP ASSOCIATE"
                                               " (it serves it when it runs with --udp)",
                                               socks5::Reply::commandNotSupported);
                         if (endOfStream(ec))
                             return failServer("closed the connection instead of answering the request for " +
                                               destinationText() +
                                               " (it says why when it runs with --error-replies)");
                         if (ec)
                             return failServer("lost the connection before its reply: " + ec.message());
                         if (header[socks5::messageVersion] != socks5::version)
                             return failServer("sent a malformed reply");
                         const std::uint8_t reply = header[socks5::messageCode];
                         if (reply != socks5::replySucceeded && udpPort)
                             return failServer("refused UDP ASSOCIATE: " + socks5::replyText(reply) +
                                                   (reply == byte(socks5::Reply::commandNotSupported)
                                                        ? " (it serves it when it runs with --udp)"
                                                        : ""),
                                               static_cast<socks5::Reply>(reply));
                         // The server's code is passed on to the local client unchanged: if the
                         // server answers 5, connection refused, the client sees 5 as well and can
                         // show the real cause.
                         if (reply != socks5::replySucceeded)
                             return failServer("refused the request for " + destinationText() + ": " +
                                                   socks5::replyText(reply),
                                               static_cast<socks5::Reply>(reply));
                         const std::size_t rest = socks5::tailSize(header[socks5::messageAddressType],
                                                                   header[socks5::requestFirstAddressByte]);
                         if (rest == 0)
                             return failServer("sent a malformed reply");
                         readServerReplyTail(rest);
                     });
}

// The rest of the reply has to be read even though it is not used. Left in the stream, its bytes
// would be taken for the first data of the relay or the first datagram.
void ConnectSession::readServerReplyTail(std::size_t size)
{
    // The address the server names is not passed on: the local client gets
    // the one it asked for, in its form.
    asio::async_read(*server, asio::buffer(header.data(), size),
                     [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (stage == Stage::finished)
                             return;
                         if (ec)
                             return failServer("lost the connection during its reply: " + ec.message());
                         if (udpPort)
                             return handOverUdp();
                         replyLocal();
                     });
}

// Leaving Stage::server makes the time limit harmless even if its handler is already queued. The
// stored request becomes the reply by changing one byte: 05 01 00 01 and an address turn into 05
// 00 00 01 and the same address. The relay starts only after this is written, so no server data
// can overtake it.
void ConnectSession::replyLocal()
{
    stage = Stage::replying;
    timer.cancel();
    request[socks5::messageCode] = socks5::replySucceeded;
    asio::async_write(local, asio::buffer(request),
                      [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                          if (ec)
                              return closeBoth();
                          stage = Stage::relay;
                          ++context.stats.relayed;
                          relayUp();
                          relayDown();
                      });
}

// Moves both connections and the UDP port out of the session. Nothing may use local or server here
// afterwards: closeBoth and refuseLocal both go through the server pointer, which is then null.
// With no operation left pending, the session ends when the current handler returns.
void ConnectSession::handOverUdp()
{
    stage = Stage::finished;
    timer.cancel();
    std::make_shared<ConnectUdp>(std::move(local), std::move(*udpPort), std::move(server), contextHold)->start();
}

// Repeats read, then write, with one operation at a time on upBuffer. An end from the local client
// ends the whole session, as closeBoth stops relayDown too. The stage test avoids sending an alert
// on a connection that the other direction has already closed.
void ConnectSession::relayUp()
{
    local.async_read_some(asio::buffer(upBuffer), [this, self = shared_from_this()](const error_code& ec,
                                                                                    std::size_t size) {
        if (ec == asio::error::eof && stage == Stage::relay)
        {
            // The local client is done: the server hears a closure alert
            // rather than a cut connection.
            return server->async_shutdown_send([this, self](const error_code&) { closeBoth(); });
        }
        if (ec)
            return closeBoth();
        // The next read starts only once this chunk is written: a slow
        // server holds the local client back instead of filling memory.
        asio::async_write(*server, asio::buffer(upBuffer.data(), size),
                          [this, self](const error_code& ec, std::size_t) {
                              if (ec)
                                  return closeBoth();
                              relayUp();
                          });
    });
}

// The mirror of relayUp. A chunk is written completely before the next read, so the last bytes
// from the server have been written to the local socket before its end of stream is noticed and
// the sockets are closed.
void ConnectSession::relayDown()
{
    server->async_read_some(asio::buffer(downBuffer), [this, self = shared_from_this()](const error_code& ec,
                                                                                       std::size_t size) {
        if (ec)
            return closeBoth();
        asio::async_write(local, asio::buffer(downBuffer.data(), size),
                          [this, self](const error_code& ec, std::size_t) {
                              if (ec)
                                  return closeBoth();
                              relayDown();
                          });
    });
}

// The common end of all refusals that send an answer. The server side is closed first, so that
// operations pending there come back and find the stage finished. The local socket is closed only
// when the write completes, as closing it earlier would cut off the answer.
void ConnectSession::refuseLocal(std::vector<std::uint8_t> message)
{
    stage = Stage::finished;
    timer.cancel();
    error_code ignored;
    server->lowest_layer().close(ignored);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(message));
    asio::async_write(local, asio::buffer(*bytes),
                      [this, self = shared_from_this(), bytes](const error_code&, std::size_t) {
                          error_code ignored;
                          local.close(ignored);
                      });
}

// For faults found before the server is contacted, which is why the line names the local client.
// It needs no stage test, because the timer is not running yet and no other step can have ended
// the session.
void ConnectSession::refuseRequest(socks5::Reply reply, const std::string& why)
{
    ++context.stats.failed;
    context.report("local client: " + why);
    const auto bytes = socks5::buildFailureReply(reply);
    refuseLocal({bytes.begin(), bytes.end()});
}

// The stage test lets the first failure win, whether it comes from a step or from the timer. It is
// called only while the local client still waits for the answer to its request, so a SOCKS5
// failure reply is what the client expects next.
void ConnectSession::failServer(const std::string& why, socks5::Reply reply)
{
    if (stage == Stage::finished)
        return;
    ++context.stats.failed;
    context.report("server " + context.serverText + ": " + why);
    const auto bytes = socks5::buildFailureReply(reply);
    refuseLocal({bytes.begin(), bytes.end()});
}

// SOCKS5 has no reply code for a timeout, so the client is sent "TTL expired"; the report line
// gives the actual reason.
void ConnectSession::serverTimedOut()
{
    failServer("no answer within " + std::to_string(context.settings.serverTimeout.count()) + " s",
               socks5::Reply::ttlExpired);
}

// Ends the session without an answer, a report or a count. It may run twice, once for each relay
// direction; the second call finds the sockets closed, which does no harm as errors are ignored.
void ConnectSession::closeBoth()
{
    // Closing both sockets makes the other direction's pending operation
    // complete at once, so both loops end and the session goes with them.
    stage = Stage::finished;
    timer.cancel();
    error_code ignored;
    server->lowest_layer().close(ignored);
    local.close(ignored);
}
