#pragma once

#include "common/Net.hpp"
#include "net/ProxyHeader.hpp"
#include "net/TcpStream.hpp"
#include "net/TlsStream.hpp"
#include "observe/SessionReport.hpp"
#include "session/Relay.hpp"
#include "session/SessionContext.hpp"
#include "session/SessionLimits.hpp"
#include "session/UdpAssociation.hpp"
#include "socks5/ServerDialogue.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

/// One client, from its TLS handshake through the SOCKS5 dialogue to the end
/// of its relay.
///
/// Every step starts exactly one asynchronous operation whose completion
/// handler holds a shared reference to the session; the session lives exactly
/// as long as one of its operations is pending, and nothing else owns it.
/// Where it is, is its report's step: the step's trace lines are written
/// from the table of steps, and the access log and the metrics read the
/// report once, when the session ends.
class ConnectRace;

class ProxySession : public std::enable_shared_from_this<ProxySession>, private RelayOwner, private AssociationOwner
{
public:
    /// Takes over the accepted TLS stream, whose event loop the session runs
    /// on, and keeps a reference to the listener's shared context and its
    /// place under the session caps; writes "ProxySession Create".
    ProxySession(std::shared_ptr<TlsStream> stream, std::shared_ptr<SessionContext> context,
                 SessionLimits::Ticket ticket = {});
    /// Writes "ProxySession Destroy"; closes both connections if still open.
    ~ProxySession();

    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    /// Begins the client's chain: the PROXY header with --proxy-protocol,
    /// then the TLS handshake.
    void start();

    using SessionRelay = Relay<TlsStream, TcpStream>;
    /// A connection passed on by its server name: TCP both ways, no TLS here.
    using ClientTcpStream = BasicTcpStream<TlsStream::lowest_layer_type>;
    using PlainRelay = Relay<ClientTcpStream, TcpStream>;

private:
    /// Enters `step`: the report says so, and the step's first trace line is written.
    void begin(Step step);
    /// The operation of `step` has completed: the step's completion line.
    static void completed(Step step);

    void readProxyHeader();
    /// The header is complete: its client takes its place under the caps.
    void proxyHeaderRead();
    /// With --pass-sni: the ClientHello's server name decides whether the
    /// connection is passed on as it is or handshakes here.
    void readClientHello();
    void asyncHandshake();
    /// The client's hello has begun to arrive: a reload since the accept
    /// gives the handshake the TLS context in force now, or a certificate
    /// the reload revoked would still pass.
    error_code takeCurrentTlsContext();
    /// The handshake has ended; `clearSocks5`: it was refused at once, the
    /// client having spoken SOCKS5 in clear.
    void handshakeEnded(const error_code& ec, bool clearSocks5);
    /// With client certificates: the report names the client's; with logins
    /// by certificate, its name may stand for a login.
    void takeCertificate();

    /// Does what the SOCKS5 dialogue needs next: a read, a write, the login
    /// check, the request, or the end of a refused client.
    void converse();
    /// The read or the write of the dialogue's next message, with its step's
    /// trace lines.
    void exchange();
    /// The login the dialogue has read: against --user at once; any other
    /// with a users file by the verifier, whose answer comes back to this
    /// session's event loop. The single user's name with a wrong password
    /// costs a hash too, so the time of a refusal names no user.
    void checkLogin();
    /// The request is complete: a name is looked up, an address connected.
    void serveRequest();
    void resolveDestination();
    /// The destination rules hold for every address a name resolves to: the
    /// connect tries only those they allow.
    void connectDestination(const tcp::resolver::results_type& endpoints);
    /// RFC 1928 reply naming the requested address and port, then the relay.
    void sendConnectResponse();
    /// With --udp: a UDP ASSOCIATE is answered, in the stream or with a
    /// relay port, and its datagrams relayed until the connection ends.
    void associate();
    /// The connection goes to a server of the operator's (the fallback, or
    /// one a server name is passed on to), which gets the PROXY header if
    /// asked for and `first` (what the client sent that was read already),
    /// and then the relay.
    void connectBackend(Step step, const ProxySettings::Backend& backend, std::span<const std::uint8_t> first);
    /// The relay begins: the session leaves the pending ones, and the
    /// handshake limit gives way to the idle limit.
    void startRelay();
    /// When the relay last moved a byte.
    std::chrono::steady_clock::time_point lastActive() const;

    /// With --handshake-timeout: the whole dialogue must end within it.
    void startHandshakeTimer();
    /// With --idle-timeout: checks, at the latest moment the relay could
    /// have become idle, whether it has.
    void armIdleTimer(std::chrono::steady_clock::time_point expiry);
    /// A time limit ran out: with --error-replies a request waiting for its
    /// connection is answered with TTL expired.
    void timedOut(Outcome cause, const char* line);

    /// The one way a session ends. The cause is recorded (the first one
    /// stands); `line` is written unless the session has ended on its own
    /// terms already; both connections close. A `decision` (a refusal, a time
    /// limit) ends it on its own terms: with --error-replies `reply` goes to
    /// the client before the close, and the operations the close cancels
    /// write no line.
    void end(Outcome cause, std::string_view line, bool decision, std::span<const std::uint8_t> reply = {});
    /// An operation failed: the session ends with the error's text as its
    /// line when its step is one that tells failures.
    void fail(const error_code& ec, Outcome cause = Outcome::none);
    /// A refusal naming a reply code, with the error that caused it.
    void refuse(Outcome cause, const error_code& ec, socks5::Reply reply);

    void relayFailed(Outcome cause, const error_code& ec) override;
    void relayStreamEnded(Outcome cause) override;
    void associationEnded(Outcome cause, const error_code& ec) override;

    /// The event loop the session runs on: its client stream's.
    asio::io_context& eventLoop();

    /// The TLS context the handshake took after a reload, kept as long as
    /// the stream that uses it (declared first, so it goes last).
    std::shared_ptr<ssl::context> tlsHold;
    std::shared_ptr<TlsStream> clientStream;
    tcp::socket outputSocket;
    TcpStream destination;
    /// The context the session started with: a reload gives later sessions
    /// another one, and this one lives as long as its sessions.
    const std::shared_ptr<SessionContext> contextHold;
    SessionContext& context;
    /// This session's place under the session caps.
    SessionLimits::Ticket ticket;
    /// What the access log and the metrics say of this session when it ends.
    /// Its client is the connection's peer, or the one a PROXY header named.
    SessionReport report;
    socks5::ServerDialogue dialogue;
    SessionRelay relay;
    /// A connection passed on by server name: its socket seen as plain TCP,
    /// and the relay that uses it instead of `relay`.
    struct Passthrough;
    std::unique_ptr<Passthrough> passthrough;
    /// With --udp, once a UDP ASSOCIATE has been read.
    std::unique_ptr<UdpAssociation> association;
    /// The session has ended on its own terms (a time limit, a refusal):
    /// the operations that ending cancels write no further error line.
    bool finished = false;
    /// With --proxy-protocol, until the header is read.
    std::unique_ptr<ProxyHeaderDecoder> proxyHeader;
    /// The handshake limit, then the idle limit.
    asio::steady_timer timer;
    /// The destination's addresses being raced, until one connects.
    std::shared_ptr<ConnectRace> race;
    /// The strong reference a pending lookup holds; a time limit empties it,
    /// so the lookup's late result finds no session to continue.
    std::weak_ptr<std::shared_ptr<ProxySession>> lookupHold;
};
