#pragma once

#include "common/Net.hpp"
#include "net/ProxyHeader.hpp"
#include "net/TlsStream.hpp"
#include "observe/AccessLog.hpp"
#include "observe/Metrics.hpp"
#include "session/SessionLimits.hpp"
#include "session/SessionContext.hpp"
#include "socks5/ConnectRequestRecord.hpp"
#include "socks5/Socks5.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// One client, from its TLS handshake through the SOCKS5 dialogue to the end
/// of its relay.
///
/// Every step starts exactly one asynchronous operation whose completion
/// handler holds a shared reference to the session; the session lives exactly
/// as long as one of its operations is pending, and nothing else owns it.
class ProxySession : public std::enable_shared_from_this<ProxySession>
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

    /// Begins the client's chain with the TLS handshake.
    void start();

    /// Size of each relay buffer.
    static constexpr std::size_t relayBufferSize = 8192;
    /// Chunks a direction relays in one go, while its sockets are ready,
    /// before the event loop gets its turn again.
    static constexpr int chunksPerTurn = 16;

private:
    using RequestHead = std::array<std::uint8_t, socks5::requestHeadSize>;
    using RequestTail = std::vector<std::uint8_t>;
    using LoginRequest = std::vector<std::uint8_t>;

    /// With --proxy-protocol: the balancer's PROXY header, before the TLS
    /// handshake; the client it names is the session's client from then on.
    void readProxyHeader();
    /// Takes what has arrived of the header, or waits for more.
    void takeProxyHeader();
    /// The header is complete: its client takes its place under the caps.
    void proxyHeaderRead();
    /// No valid header: one line saying why, then the close.
    void proxyHeaderFailed(const std::string& why);
    /// The TLS handshake that comes before any SOCKS5 byte.
    void asyncHandshake();
    /// RFC 1928 method negotiation: VER, NMETHODS and the first method.
    void readClientVersion();
    /// RFC 1928 method negotiation: the other NMETHODS - 1 methods of a list.
    void readClientMethods(std::size_t count);
    /// Answers a decided greeting: the method selection, or a silent close.
    void answerGreeting(socks5::GreetingDecision decision);
    /// RFC 1928 method selection message: 05 02 (user name/password).
    void sendServerVersion();
    /// RFC 1928 method selection message: 05 00 (no authentication).
    void sendServerVersionNoAuth();
    /// RFC 1928 method selection message with the given method, then `next`.
    void sendMethodReply(std::uint8_t method, const char* innerLine, void (ProxySession::*next)());
    /// RFC 1929 user name/password request: VER and ULEN.
    void readLoginPassword();
    /// RFC 1929 user name/password request: UNAME and PLEN.
    void readLoginUserName(std::shared_ptr<LoginRequest> login);
    /// RFC 1929 user name/password request: PASSWD, then the comparison.
    void readLoginPasswordBytes(std::shared_ptr<LoginRequest> login);
    /// RFC 1929 user name/password request that is not the single user's
    /// right login: with a users file, hands it to the verifier and returns
    /// true; without one, false. The single user's name with a wrong
    /// password costs a hash too, so the time of a refusal names no user.
    bool verifyWithUsersFile(LoginRequest& login);
    /// The client's address: the one its PROXY header named, or its peer's.
    asio::ip::address clientAddress() const;
    /// RFC 1929 status reply: 01 00 (success).
    void sendAuthStatus();
    /// RFC 1928 request: VER, CMD, RSV, ATYP and the first address byte.
    void readConnectRequest();
    /// RFC 1928 request, domain name form: the name and DST.PORT.
    void readConnectRequestPart2(std::shared_ptr<RequestHead> requestHead);
    /// RFC 1928 request, IPv4 form: the other address bytes and DST.PORT.
    void readConnectRequestPart2IpAddress(std::shared_ptr<RequestHead> requestHead);
    /// Looks up the DST.ADDR domain name of a request.
    void resolveDestination(ConnectRequestRecord record);
    /// Connects to a domain name request's destination.
    void doConnectOutput(tcp::resolver::results_type endpoints, ConnectRequestRecord record);
    /// Connects to an IPv4 request's destination.
    void doConnectOutputIpAddress(tcp::resolver::results_type endpoints, ConnectRequestRecord record,
                                  Ipv4Bytes ipv4Bytes);
    /// The one outbound connect of every request form; then the reply naming
    /// the IPv4 address when there is one, else the domain name.
    void connectDestination(tcp::resolver::results_type endpoints, ConnectRequestRecord record,
                            std::optional<Ipv4Bytes> ipv4Bytes);
    /// RFC 1928 reply, succeeded, naming the requested domain name and port.
    void sendConnectResponse(ConnectRequestRecord record);
    /// RFC 1928 reply, succeeded, naming the requested IPv4 address and port.
    void sendConnectResponseIpAddress(ConnectRequestRecord record, Ipv4Bytes ipv4Bytes);
    /// Writes an RFC 1928 reply, then starts both relay loops.
    void sendReply(std::shared_ptr<std::vector<std::uint8_t>> reply);
    /// Relay, client to destination: read some, write it all, again.
    void transferDataForward();
    /// Relay, destination to client: read some, write it all, again.
    void transferDataBackward();
    /// A read of the relay came to this: relays the chunk. True when it is
    /// written already and the next read may follow at once; false when the
    /// direction has ended or goes on from the write's completion.
    bool relayForward(const error_code& ec, std::size_t size);
    /// Either connection has been closed: the relay has ended.
    bool relayClosed();
    bool relayBackward(const error_code& ec, std::size_t size);

    /// With --half-close: the client ended its stream (closure alert or TCP
    /// end); error line, and the destination is told by a TCP shutdown.
    void endForward(const error_code& ec);
    /// With --half-close: the destination ended its stream; error line, and
    /// the client is told by a closure alert and a TCP shutdown.
    void endBackward(const error_code& ec);
    /// Both directions have ended: close both connections.
    void endRelayWhenBothEnded();

    /// With --handshake-timeout: the whole dialogue must end within it.
    void startHandshakeTimer();
    /// The relay begins: the session leaves the pending ones, and the
    /// handshake limit gives way to the idle limit.
    void startRelay();
    /// With --idle-timeout: checks, at the latest moment the relay could
    /// have become idle, whether it has.
    void armIdleTimer(std::chrono::steady_clock::time_point expiry);
    /// A time limit ran out: one error line, then both connections close;
    /// with --error-replies a request waiting for its connection is answered
    /// with TTL expired first.
    void timedOut(const char* line, const char* outcome);
    /// How the session ended, as the metrics count it.
    Metrics::Outcome metricsOutcome() const;
    /// Notes how the session ended for the access record; the first cause wins.
    void ended(const char* outcome);
    /// A dialogue step refused the client: the error line (if any), then,
    /// with --error-replies, `message` before closing both connections.
    void refuse(const char* line, std::vector<std::uint8_t> message);
    void refuse(const error_code& ec, socks5::Reply reply);
    /// A failed outbound connection: the RFC 1928 reply it deserves, and the
    /// access record's outcome.
    struct ConnectFailure
    {
        socks5::Reply reply;
        const char* outcome;
    };
    static ConnectFailure connectFailure(const error_code& connectError);

    /// Closes the TCP socket beneath the TLS stream, with no TLS closure alert.
    void closeClient();
    /// Closes the outbound connection.
    void closeOutput();
    /// A dialogue step failed: error line, close the client.
    void fail(const error_code& ec);
    /// Outbound connection or reply failed: error line, close client then destination.
    void connectFailed(const error_code& ec);
    /// A relay loop ended: error line, close destination then client.
    void relayFailed(const error_code& ec);
    /// The event loop the session runs on: its client stream's.
    asio::io_context& eventLoop();

    /// Bytes 0-2: the greeting; bytes 3-4 (from socks5::loginStatusOffset):
    /// the login success status 01 00.
    std::array<std::uint8_t, socks5::loginStatusOffset + socks5::loginStatusSize> headerBuffer;
    std::array<std::uint8_t, relayBufferSize> forwardBuffer;
    std::array<std::uint8_t, relayBufferSize> backwardBuffer;
    std::shared_ptr<TlsStream> clientStream;
    tcp::socket outputSocket;
    /// The context the session started with: a reload gives later sessions
    /// another one, and this one lives as long as its sessions.
    const std::shared_ptr<SessionContext> contextHold;
    SessionContext& context;
    /// With --half-close: which directions have ended by an end of stream.
    bool forwardEnded = false;
    bool backwardEnded = false;

    /// Where the dialogue is, for what a time limit may still tell the client.
    enum class Stage
    {
        dialogue,   ///< the client's turn: handshake, greeting, login, request
        connecting, ///< the request is read: lookup and connect
        replying,   ///< the reply is being written
        relay,
    };
    Stage stage = Stage::dialogue;
    /// The session has ended on its own terms (a time limit, a refusal):
    /// the operations that ending cancels write no further error line.
    bool finished = false;
    /// With --proxy-protocol: the client the header named, if it named one.
    std::optional<asio::ip::address> namedClient;
    /// What the access log says of this session when it ends.
    AccessRecord access;
    /// This session's place under the session caps.
    SessionLimits::Ticket ticket;
    /// With --proxy-protocol, until the header is read.
    std::unique_ptr<ProxyHeaderDecoder> proxyHeader;
    /// The handshake limit, then the idle limit.
    asio::steady_timer timer;
    /// With --idle-timeout: when a relayed chunk last arrived either way.
    std::chrono::steady_clock::time_point lastActivity;
    /// The strong reference a pending lookup holds; a time limit empties it,
    /// so the lookup's late result finds no session to continue.
    std::weak_ptr<std::shared_ptr<ProxySession>> lookupHold;
};
