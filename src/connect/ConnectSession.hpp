#pragma once

#include "common/Net.hpp"
#include "connect/ConnectContext.hpp"
#include "connect/ConnectUdp.hpp"
#include "net/TlsStream.hpp"
#include "socks5/Socks5.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// One local client: its SOCKS5 dialogue with tlsocks-connect, the TLS
/// connection and login to the server on its behalf, and the relay.
///
/// The local dialogue is answered here (no authentication, or the local
/// login); the request is read whole, then carried to the server in the
/// server's default greeting (exactly one method, user name/password), the
/// login and the request, written together so that they cost one round
/// trip; with a client certificate that stands for the login, the greeting
/// offers "no authentication" alone and the request follows it. The
/// server's reply decides what the local client hears: its success names
/// the address in the form the client asked in, its failure is passed on,
/// and any failure on the way there gets a SOCKS5 failure reply and one
/// line on the report.
///
/// A UDP ASSOCIATE takes the same way with the request for datagrams inside
/// the stream in place of the local request, once its local UDP port is
/// open; on the server's success ConnectUdp takes over.
///
/// Every step starts one asynchronous operation whose handler holds the
/// session; relaying, each direction has one read or one write in flight.
class ConnectSession : public std::enable_shared_from_this<ConnectSession>
{
public:
    /// Takes over the accepted local connection; throws system_error
    /// ("engine") when the TLS library cannot make a connection's state.
    ConnectSession(tcp::socket local, std::shared_ptr<ConnectContext> context);
    ~ConnectSession();

    ConnectSession(const ConnectSession&) = delete;
    ConnectSession& operator=(const ConnectSession&) = delete;

    void start();

    /// Size of each relay buffer.
    static constexpr std::size_t relayBufferSize = 8192;

private:
    /// RFC 1928 greeting: VER and NMETHODS, then the methods.
    void readGreeting();
    void readMethods(std::size_t count);
    /// RFC 1929 login of a local client: VER and ULEN, UNAME and PLEN, PASSWD.
    void readLocalLogin();
    void readLocalLoginRest(std::size_t size, bool passwordNext);
    /// RFC 1928 request: the 5-byte head, then the rest of its address and the port.
    void readRequest();
    void readRequestTail(std::size_t size);
    /// The server's addresses: from the last lookup, or a new one.
    void findServer();
    void connectServer(const tcp::resolver::results_type& endpoints);
    void handshakeServer();
    /// Greeting, login (unless the certificate stands for it) and request to
    /// the server in one write.
    void sendToServer();
    void readServerMethod();
    void readServerLoginStatus();
    void readServerReply();
    void readServerReplyTail(std::size_t size);
    /// The success reply, in the form the local client asked in, then the relay.
    void replyLocal();
    /// UDP ASSOCIATE: the local UDP port, before the server is asked.
    void openUdpPort();
    /// UDP ASSOCIATE taken by the server: ConnectUdp goes on from here.
    void handOverUdp();
    /// Relay, local client to server: read some, write it all, again.
    void relayUp();
    /// Relay, server to local client.
    void relayDown();

    /// The local dialogue failed: a reply the client can read (if any), then close.
    void refuseLocal(std::vector<std::uint8_t> message);
    /// A local request that is not carried: one report line and the reply.
    void refuseRequest(socks5::Reply reply, const std::string& why);
    /// The way to the server failed: one report line, a failure reply to the
    /// local client, then close.
    void failServer(const std::string& why, socks5::Reply reply = socks5::Reply::generalFailure);
    /// The server leg's time limit ran out.
    void serverTimedOut();
    /// What the request asked for, as failure lines name it.
    std::string destinationText() const;
    void closeBoth();

    tcp::socket local;
    const std::shared_ptr<ConnectContext> contextHold;
    ConnectContext& context;
    std::unique_ptr<TlsStream> server;
    asio::steady_timer timer;
    /// The local request as it arrived: the head, then the rest.
    std::vector<std::uint8_t> request;
    /// What goes to the server in one write; it holds the password, so it is
    /// wiped once written.
    std::vector<std::uint8_t> serverMessage;
    /// Small reads of the dialogues, both sides.
    std::array<std::uint8_t, 2 + socks5::maxLoginSize> header{};
    std::size_t loginSize = 0;
    /// UDP ASSOCIATE: its local port, open from the request on.
    std::optional<udp::socket> udpPort;
    /// The pin of a server key the pins refused, for its failure line.
    std::string presentedPin;
    enum class Stage
    {
        local,     ///< the local client's dialogue
        server,    ///< on the way to the server and its reply
        replying,  ///< the success reply is being written
        relay,
        finished,  ///< failed or ended: pending operations only let go
    };
    Stage stage = Stage::local;
    std::array<std::uint8_t, relayBufferSize> upBuffer;
    std::array<std::uint8_t, relayBufferSize> downBuffer;
};
