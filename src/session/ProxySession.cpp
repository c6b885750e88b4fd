#include "session/ProxySession.hpp"

#include "common/Trace.hpp"
#include "net/LookupService.hpp"
#include "net/ClientCertificate.hpp"
#include "net/ConnectRace.hpp"
#include "net/PreTls.hpp"
#include "net/ProxyHeader.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
socks5::ServerDialogue::Settings dialogueSettings(const ProxySettings& settings)
{
    return {settings.allowNoAuth, settings.acceptMethodLists, settings.fallback.has_value(),
            settings.acceptIpv6Requests, settings.udp};
}

template <typename R = ProxySession::SessionRelay>
typename R::Settings relaySettings(const ProxySettings& settings)
{
    // A chunk goes to the client in one write: the command line takes no
    // more than that.
    return {settings.halfClose, settings.idleTimeout.count() != 0,
            std::min(settings.relayBufferSize, TlsStream::maxWriteSize)};
}

/// What a failed outbound connection tells the client (with --error-replies)
/// and the access log; anything else is a general failure.
struct ConnectFailure
{
    socks5::Reply reply;
    Outcome outcome;
};

ConnectFailure connectFailure(const error_code& connectError)
{
    static const struct
    {
        boost::system::errc::errc_t error;
        ConnectFailure failure;
    } known[] = {
        {boost::system::errc::connection_refused, {socks5::Reply::connectionRefused, Outcome::connectionRefused}},
        {boost::system::errc::network_unreachable, {socks5::Reply::networkUnreachable, Outcome::networkUnreachable}},
        {boost::system::errc::host_unreachable, {socks5::Reply::hostUnreachable, Outcome::hostUnreachable}},
        {boost::system::errc::timed_out, {socks5::Reply::hostUnreachable, Outcome::connectTimedOut}},
    };
    for (const auto& entry : known)
        if (connectError == entry.error)
            return entry.failure;
    return {socks5::Reply::generalFailure, Outcome::connectFailed};
}
} // namespace

struct ProxySession::Passthrough
{
    Passthrough(TlsStream::lowest_layer_type& client, TcpStream& destination, RelayOwner& owner,
                const ProxySettings& settings)
        : client(client), relay(this->client, destination, owner, relaySettings<PlainRelay>(settings))
    {
    }

    ClientTcpStream client;
    PlainRelay relay;
};

ProxySession::ProxySession(std::shared_ptr<TlsStream> stream, std::shared_ptr<SessionContext> contextIn,
                           SessionLimits::Ticket ticket)
    : clientStream(std::move(stream)),
      outputSocket(clientStream->get_executor()),
      destination(outputSocket),
      contextHold(std::move(contextIn)),
      context(*contextHold),
      ticket(std::move(ticket)),
      dialogue(dialogueSettings(context.settings)),
      relay(*clientStream, destination, *this, relaySettings(context.settings)),
      timer(clientStream->get_executor())
{
    ++*context.open;
    if (context.metrics)
        context.metrics->sessionOpened();
    report.start = std::chrono::system_clock::now();
    error_code ignored;
    report.client = clientStream->lowest_layer().remote_endpoint(ignored);
    report.certificateAsked = context.settings.clientCertificates;
    report.datagramsShown = context.settings.udp;
    traceLine("ProxySession Create");
}

ProxySession::~ProxySession()
{
    // An association counts its datagrams' payloads into the report itself.
    if (!association)
    {
        report.up += passthrough ? passthrough->relay.up() : relay.up();
        report.down = passthrough ? passthrough->relay.down() : relay.down();
    }
    if (context.accessLog)
        context.accessLog->write(formatAccessRecord(report, std::chrono::system_clock::now()));
    --*context.open;
    if (context.metrics)
    {
        context.metrics->bytesRelayed(report.up, report.down);
        context.metrics->sessionClosed(metricsOutcome(report));
    }
    traceLine("ProxySession Destroy");
}

void ProxySession::begin(Step step)
{
    report.step = step;
    if (const char* line = stepText(step).begins)
        traceLine(line);
}

void ProxySession::completed(Step step)
{
    if (const char* line = stepText(step).completes)
        traceLine(line);
}

void ProxySession::start()
{
    begin(Step::start);
    startHandshakeTimer();
    if (context.settings.proxyProtocol)
        return readProxyHeader();
    readClientHello();
}

void ProxySession::readProxyHeader()
{
    begin(Step::readProxyHeader);
    proxyHeader = std::make_unique<ProxyHeaderDecoder>();
    pretls::asyncReadProxyHeader(clientStream->lowest_layer(), *proxyHeader,
                                 [this, self = shared_from_this()](std::optional<std::string> refusal) {
                                     completed(Step::readProxyHeader);
                                     if (!refusal)
                                         return proxyHeaderRead();
                                     // Cut by the handshake limit: that said why
                                     // already, and counts apart.
                                     if (!finished && context.metrics)
                                         context.metrics->proxyHeaderInvalid();
                                     end(Outcome::proxyHeaderRefused, "PROXY header refused: " + *refusal, true);
                                 });
}

void ProxySession::proxyHeaderRead()
{
    // A health check (LOCAL) or a connection the balancer cannot describe
    // (UNKNOWN) keeps the connection's own address.
    if (const std::optional<tcp::endpoint>& named = proxyHeader->header().source)
        report.client = *named;
    proxyHeader.reset();
    if (ticket.pendFrom(report.client.address()) == SessionLimits::Admission::addressCap)
    {
        if (context.metrics)
            context.metrics->connectionRefusedByCap();
        return end(Outcome::addressCap, "Connection closed: too many sessions pending from one address", true);
    }
    readClientHello();
}

void ProxySession::readClientHello()
{
    if (context.settings.passSni.empty())
        return asyncHandshake();
    begin(Step::readClientHello);
    pretls::asyncPeekClientHello(clientStream->lowest_layer(), 0,
                                 [this, self = shared_from_this()](std::string name) {
                                     completed(Step::readClientHello);
                                     if (finished)
                                         return; // cut by the handshake limit
                                     const auto* rule = context.settings.passRuleFor(name);
                                     if (!rule)
                                         return asyncHandshake();
                                     // The name, at the port the client reached.
                                     error_code ignored;
                                     report.host = std::move(name);
                                     report.port = clientStream->lowest_layer().local_endpoint(ignored).port();
                                     connectBackend(Step::connectPassthrough, rule->backend, {});
                                 });
}

void ProxySession::asyncHandshake()
{
    begin(Step::asyncHandshake);
    // A client that forgot TLS and speaks SOCKS5 in clear sends a greeting
    // shorter than a TLS record header, and the TLS library would wait for
    // the rest of that header for as long as the client waits for an answer.
    // A first byte of 0x05 never starts a TLS record: it is refused at once.
    pretls::asyncPeekFirstByte(clientStream->lowest_layer(), [this, self = shared_from_this()](
                                                                  std::optional<std::uint8_t> first) {
        if (first == socks5::version)
            return asio::post(eventLoop(), [this, self] { handshakeEnded({}, true); });
        if (const error_code ec = takeCurrentTlsContext())
            return fail(ec, Outcome::tlsFailed);
        clientStream->async_handshake(
            [this, self](const error_code& ec) { handshakeEnded(ec, false); });
    });
}

error_code ProxySession::takeCurrentTlsContext()
{
    if (!context.tls)
        return {};
    auto current = context.tls->get();
    if (SSL_get_SSL_CTX(clientStream->native_handle()) == current->native_handle())
        return {};
    const error_code ec = clientStream->renewState(*current);
    if (!ec)
        tlsHold = std::move(current);
    return ec;
}

void ProxySession::handshakeEnded(const error_code& ec, bool clearSocks5)
{
    completed(Step::asyncHandshake);
    if (clearSocks5 && context.settings.errorReplies)
    {
        // Answered in clear, so the client says "no acceptable methods"
        // rather than a bare failure.
        const std::uint8_t noMethod[] = {socks5::version, static_cast<std::uint8_t>(socks5::Method::noAcceptable)};
        error_code ignored;
        clientStream->lowest_layer().send(asio::buffer(noMethod), 0, ignored);
    }
    if (ec || clearSocks5)
    {
        if (context.metrics)
            context.metrics->handshakeFailed();
        if (context.settings.clientCertificates && !clearSocks5)
        {
            if (const auto why = clientcert::refusal(clientStream->native_handle(), ec);
                why.reason != clientcert::Reason::none)
            {
                if (context.metrics)
                    context.metrics->certificateRefused(why.reason);
                // The access log names the certificate refused.
                SSL* ssl = clientStream->native_handle();
                const auto refused = clientcert::describe(clientcert::refusedCertificate(ssl));
                report.certificate = refused.subject;
                report.certificateSha256 = refused.sha256;
                return end(Outcome::refusedCertificate, "Client certificate refused: " + why.text, true);
            }
        }
        return fail(ec, Outcome::tlsFailed);
    }
    if (context.metrics)
        context.metrics->handshakeCompleted(SSL_session_reused(clientStream->native_handle()) == 1);
    if (context.settings.clientCertificates)
        takeCertificate();
    converse();
}

void ProxySession::takeCertificate()
{
    const auto described = clientcert::describe(SSL_get0_peer_certificate(clientStream->native_handle()));
    report.certificate = described.subject;
    report.certificateSha256 = described.sha256;
    if (!context.settings.loginByCertificate || described.identity.empty())
        return;
    // Known by the certificate from now on; a client that logs in with a
    // password all the same is known by the name it gives.
    report.user = described.identity;
    dialogue.admitWithoutLogin();
}

void ProxySession::converse()
{
    using Want = socks5::ServerDialogue::Want;
    switch (dialogue.want())
    {
    case Want::read:
    case Want::send:
        return exchange();
    case Want::checkLogin:
        return checkLogin();
    case Want::request:
        return serveRequest();
    case Want::refuse:
        break;
    case Want::close:
        return fail({});
    case Want::passOn:
        return connectBackend(Step::connectFallback, *context.settings.fallback, dialogue.taken());
    }
    // A refusal gets no reply, only the close; with --error-replies the
    // answer that says no, if the refused message deserves one.
    static constexpr Outcome causes[] = {Outcome::refusedGreeting, Outcome::refusedLogin, Outcome::refusedRequest};
    end(causes[static_cast<std::size_t>(dialogue.refused())], {}, true, dialogue.output());
}

void ProxySession::exchange()
{
    const Step step = dialogue.step();
    const bool reading = dialogue.want() == socks5::ServerDialogue::Want::read;
    begin(step);
    auto done = [this, self = shared_from_this(), step, reading](const error_code& ec, std::size_t) {
        completed(step);
        if (ec)
            return fail(ec);
        if (reading)
            dialogue.received();
        else
            dialogue.sent();
        converse();
    };
    if (reading)
        return asio::async_read(*clientStream, asio::buffer(dialogue.input().data(), dialogue.input().size()),
                                std::move(done));
    asio::async_write(*clientStream, asio::buffer(dialogue.output().data(), dialogue.output().size()),
                      std::move(done));
}

void ProxySession::checkLogin()
{
    begin(Step::checkLogin);
    // The name only: the password is never recorded.
    report.user = dialogue.userName();
    const std::string& single = context.settings.userName;
    if (!single.empty() &&
        socks5::loginMatches(socks5::buildLoginRequest(single, context.settings.password), dialogue.login()))
    {
        dialogue.loginChecked(true);
        return converse();
    }
    if (!context.verifier)
    {
        dialogue.loginChecked(false);
        return converse();
    }
    std::string name(dialogue.userName());
    std::string password(dialogue.password());
    dialogue.wipeLogin();
    auto answered = [this, self = shared_from_this()](bool accepted) {
        if (finished)
            return; // cut by a time limit meanwhile
        dialogue.loginChecked(accepted);
        converse();
    };
    // A hash costs milliseconds: it is checked on the verifier's threads.
    if (!single.empty() && name == single)
        context.verifier->refuseLikeAnyWrongLogin(std::move(password), report.client.address(),
                                                  clientStream->get_executor(), std::move(answered));
    else
        context.verifier->verify(std::move(name), std::move(password), report.client.address(),
                                 clientStream->get_executor(), std::move(answered));
}

void ProxySession::serveRequest()
{
    const auto& request = dialogue.request();
    if (request.command == socks5::Command::udpAssociate)
        return associate();
    if (request.addressType == socks5::AddressType::domainName)
        return resolveDestination();
    begin(Step::connectDestination);
    report.host = request.destination.host;
    report.port = request.destination.port;
    if (request.addressType == socks5::AddressType::ipv6)
    {
        // The address came as its bytes: there is nothing to look up, and a
        // query could only be refused (for want of a configured IPv6 address).
        asio::ip::address_v6::bytes_type bytes;
        std::copy(request.ipv6.begin(), request.ipv6.end(), bytes.begin());
        const tcp::endpoint endpoint(asio::ip::address_v6(bytes), request.destination.port);
        return connectDestination(tcp::resolver::results_type::create(endpoint, request.destination.host,
                                                                       std::to_string(endpoint.port())));
    }
    // Dotted decimal text never consults a name server, so it is resolved
    // here at once, with the same query as a name.
    error_code lookupError;
    const auto endpoints =
        LookupService::resolve(eventLoop(), request.destination.host, request.destination.port, lookupError);
    if (lookupError)
        return refuse(Outcome::lookupFailed, lookupError, socks5::Reply::hostUnreachable);
    connectDestination(endpoints);
}

void ProxySession::resolveDestination()
{
    // A name lookup can take as long as the name servers like (some 9 s when
    // they never answer); it waits on the event loop without blocking it, so
    // no other client waits for it.
    begin(Step::resolveDestination);
    const ConnectRequestRecord& record = dialogue.request().destination;
    report.host = record.host;
    report.port = record.port;
    auto hold = std::make_shared<std::shared_ptr<ProxySession>>(shared_from_this());
    lookupHold = hold;
    const auto lookupStart = std::chrono::steady_clock::now();
    if (context.metrics)
        context.metrics->lookupStarted();
    asio::use_service<LookupService>(eventLoop()).lookup(
        record.host, record.port,
        [this, hold, lookupStart, metrics = context.metrics](const error_code& ec,
                                                             tcp::resolver::results_type endpoints) {
            // The lookup ends here even when its session is gone.
            if (metrics)
                metrics->lookupEnded(std::chrono::steady_clock::now() - lookupStart);
            const auto self = std::move(*hold);
            if (!self)
                return; // abandoned by a time limit
            if (ec)
                return refuse(Outcome::lookupFailed, ec, socks5::Reply::hostUnreachable);
            begin(Step::connectDestination);
            connectDestination(endpoints);
        });
}

void ProxySession::connectDestination(const tcp::resolver::results_type& endpoints)
{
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
        const auto reply = socks5::buildFailureReply(socks5::Reply::notAllowed);
        return end(Outcome::refusedRule, "Destination not allowed: " + *refusedBy, true, reply);
    }
    // With --race-addresses a family that never answers costs a quarter of a
    // second; --connect-timeout bounds the whole.
    race = std::make_shared<ConnectRace>(outputSocket, std::move(allowed), context.settings.raceAddresses,
                                         context.settings.connectTimeout);
    race->start([this, self = shared_from_this()](const error_code& ec, const tcp::endpoint& connected) {
        race.reset();
        if (ec)
        {
            const auto failure = connectFailure(ec);
            return refuse(failure.outcome, ec, failure.reply);
        }
        report.connected = connected;
        sendConnectResponse();
    });
}

void ProxySession::sendConnectResponse()
{
    begin(Step::sendConnectResponse);
    // The reply repeats the request's address: the IPv4 or IPv6 address
    // when it named one, else the domain name.
    const auto& request = dialogue.request();
    const std::uint16_t port = request.destination.port;
    auto reply = std::make_shared<std::vector<std::uint8_t>>(
        request.addressType == socks5::AddressType::ipv4   ? socks5::buildIpv4Reply(request.ipv4, port)
        : request.addressType == socks5::AddressType::ipv6 ? socks5::buildIpv6Reply(request.ipv6, port)
                                                           : socks5::buildDomainReply(request.destination));
    asio::async_write(*clientStream, asio::buffer(*reply),
                      [this, self = shared_from_this(), reply](const error_code& ec, std::size_t) {
                          if (ec)
                              return fail(ec);
                          // The relay tries the destination's socket at once
                          // and must never be held up by it.
                          error_code modeError;
                          outputSocket.non_blocking(true, modeError);
                          if (modeError)
                              return fail(modeError);
                          startRelay();
                      });
}

void ProxySession::associate()
{
    begin(Step::udpRelay);
    const auto& request = dialogue.request();
    association = std::make_unique<UdpAssociation>(*clientStream, context.settings, context.metrics.get(), report,
                                                   static_cast<AssociationOwner&>(*this));
    // In the stream the reply names no relay port; otherwise it names the
    // one opened on the address the client reached, for datagrams from the
    // client's own address.
    std::vector<std::uint8_t> reply = socks5::buildIpv4Reply({}, 0);
    if (!socks5::isStreamAssociate(request.addressType, request.destination))
    {
        error_code ec;
        const auto local = clientStream->lowest_layer().local_endpoint(ec);
        const auto port = ec ? asio::ip::udp::endpoint()
                             : association->openRelayPort(local.address(), report.client.address(), ec);
        if (ec)
            return refuse(Outcome::connectFailed, ec, socks5::Reply::generalFailure);
        report.connected = tcp::endpoint(port.address(), port.port());
        if (port.address().is_v4())
        {
            const auto bytes = port.address().to_v4().to_bytes();
            reply = socks5::buildIpv4Reply({bytes[0], bytes[1], bytes[2], bytes[3]}, port.port());
        }
        else
        {
            Ipv6Bytes bytes;
            const auto v6 = port.address().to_v6().to_bytes();
            std::copy(v6.begin(), v6.end(), bytes.begin());
            reply = socks5::buildIpv6Reply(bytes, port.port());
        }
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(reply));
    asio::async_write(*clientStream, asio::buffer(*bytes),
                      [this, self = shared_from_this(), bytes](const error_code& ec, std::size_t) {
                          if (ec)
                              return fail(ec);
                          ticket.reachedRelay();
                          armIdleTimer(std::chrono::steady_clock::now() + context.settings.udpLimits.idleTimeout);
                          association->start(self);
                      });
}

void ProxySession::connectBackend(Step step, const ProxySettings::Backend& backend,
                                  std::span<const std::uint8_t> first)
{
    begin(step);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    if (backend.proxyHeader != 0)
    {
        // The address the client reached this server at.
        error_code ignored;
        *bytes = encodeProxyHeader(backend.proxyHeader, report.client,
                                   clientStream->lowest_layer().local_endpoint(ignored));
    }
    bytes->insert(bytes->end(), first.begin(), first.end());
    outputSocket.async_connect(backend.endpoint, [this, self = shared_from_this(), step, &backend, bytes,
                                                  firstSize = first.size()](const error_code& ec) {
        completed(step);
        if (finished)
            return; // cut by the handshake limit
        if (ec)
        {
            // The ClientHello passed on is still unread on the socket: taken
            // off, the close ends the connection in order, not with a reset.
            if (step == Step::connectPassthrough)
                pretls::discardArrived(clientStream->lowest_layer().native_handle());
            const char* which = step == Step::connectFallback ? "Fallback" : "Passthrough";
            return end(Outcome::backendFailed, std::string(which) + " connection failed: " + ec.message(), true);
        }
        report.connected = backend.endpoint;
        report.end(step == Step::connectFallback ? Outcome::fallback : Outcome::passthrough);
        auto relayNext = [this, self, step, bytes, firstSize](const error_code& writeError, std::size_t) {
            error_code modeError;
            if (!writeError)
            {
                // What the client sent that the dialogue read went on too.
                report.up = firstSize;
                outputSocket.non_blocking(true, modeError);
                if (step == Step::connectPassthrough && !modeError)
                    clientStream->lowest_layer().non_blocking(true, modeError);
            }
            if (writeError || modeError)
                return fail(writeError ? writeError : modeError);
            if (step == Step::connectPassthrough)
                passthrough = std::make_unique<Passthrough>(clientStream->lowest_layer(), destination,
                                                            static_cast<RelayOwner&>(*this),
                                                            context.settings);
            startRelay();
        };
        if (bytes->empty())
            return relayNext({}, 0);
        asio::async_write(outputSocket, asio::buffer(*bytes), std::move(relayNext));
    });
}

void ProxySession::startRelay()
{
    begin(Step::relay);
    ticket.reachedRelay();
    const auto limit = context.settings.idleTimeout;
    if (limit.count() == 0)
        timer.cancel();
    else
        armIdleTimer(std::chrono::steady_clock::now() + limit);
    if (passthrough)
        return passthrough->relay.start(shared_from_this());
    // Records the client sends back to back reach the relay a chunk at a time.
    clientStream->setReadAhead(relay.bufferSize());
    relay.start(shared_from_this());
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
        if (ec || !self || self->report.step == Step::relay || self->report.step == Step::udpRelay)
            return;
        self->timedOut(Outcome::handshakeTimeout, "Handshake timed out");
    });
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
        const bool udp = self->association != nullptr;
        const auto due = self->lastActive() +
                         (udp ? self->context.settings.udpLimits.idleTimeout : self->context.settings.idleTimeout);
        if (std::chrono::steady_clock::now() < due)
            return self->armIdleTimer(due);
        self->timedOut(Outcome::idleTimeout, udp ? "UDP association idle timed out" : "Relay idle timed out");
    });
}

void ProxySession::timedOut(Outcome cause, const char* line)
{
    if (finished)
        return;
    // The lookup, if one is pending, no longer keeps the session.
    if (auto hold = lookupHold.lock())
        hold->reset();
    const bool connecting = report.step == Step::resolveDestination || report.step == Step::connectDestination;
    if (!connecting)
        return end(cause, line, true);
    end(cause, line, true, socks5::buildFailureReply(socks5::Reply::ttlExpired));
}

void ProxySession::end(Outcome cause, std::string_view line, bool decision, std::span<const std::uint8_t> reply)
{
    if (finished && decision)
        return; // ended already: its close is under way
    if (report.end(cause) && cause == Outcome::refusedLogin && context.metrics)
        context.metrics->loginFailed();
    if (!finished && !line.empty())
        traceLine(line);
    finished = finished || decision;
    if (race)
    {
        race->cancel();
        race.reset();
    }
    if (association)
        association->close();
    error_code ignored;
    outputSocket.close(ignored);
    if (!decision || !context.settings.errorReplies || reply.empty())
        return clientStream->close();
    // Written as one record; the close follows its completion whatever it was.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(reply.begin(), reply.end());
    asio::async_write(*clientStream, asio::buffer(*bytes),
                      [this, self = shared_from_this(), bytes](const error_code&, std::size_t) {
                          clientStream->close();
                      });
}

void ProxySession::fail(const error_code& ec, Outcome cause)
{
    end(cause, ec && stepText(report.step).tellsFailure ? ec.message() : std::string(), false);
}

void ProxySession::refuse(Outcome cause, const error_code& ec, socks5::Reply reply)
{
    end(cause, ec.message(), true, socks5::buildFailureReply(reply));
}

void ProxySession::relayFailed(Outcome cause, const error_code& ec)
{
    fail(ec, cause);
}

void ProxySession::relayStreamEnded(Outcome cause)
{
    report.end(cause);
}

void ProxySession::associationEnded(Outcome cause, const error_code& ec)
{
    fail(ec, cause);
}

std::chrono::steady_clock::time_point ProxySession::lastActive() const
{
    if (association)
        return association->lastActive();
    return passthrough ? passthrough->relay.lastActive() : relay.lastActive();
}

asio::io_context& ProxySession::eventLoop()
{
    return clientStream->get_executor().context();
}
