#pragma once

#include "auth/UserTable.hpp"
#include "common/ClientKey.hpp"
#include "common/Net.hpp"
#include "policy/DestinationRules.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The operator's settings, built once at start-up and only read afterwards.
struct ProxySettings
{
    /// User name a client must present (1 to 255 bytes, used exactly as
    /// given); empty when only the users file names users.
    std::string userName;
    /// Password a client must present (1 to 255 bytes, used exactly as given).
    std::string password;
    /// Admit the "no authentication" method when a client offers it.
    bool allowNoAuth = false;
    /// Read greetings that offer several methods instead of refusing them.
    bool acceptMethodLists = false;
    /// --accept-ipv6-requests: serve a request that carries an IPv6 address
    /// (address type 4) instead of refusing it.
    bool acceptIpv6Requests = false;
    /// Pass an end of stream on as a shutdown of sending toward the other
    /// side, and end the relay only once both directions have ended.
    bool halfClose = false;
    /// --relay-buffer: bytes each direction of a relay reads and writes at a
    /// time, 1 to TlsStream::maxWriteSize (262144); above one TLS record
    /// (16384) a chunk goes to the client as full records in one write.
    std::size_t relayBufferSize = 8192;
    /// Name servers to ask, in order, instead of those of /etc/resolv.conf.
    std::vector<asio::ip::udp::endpoint> nameServers;

    /// From accept until the relay starts; zero: no limit.
    std::chrono::seconds handshakeTimeout{0};
    /// A relay in which no byte has moved either way for this long ends; zero: no limit.
    std::chrono::seconds idleTimeout{0};
    /// --race-addresses: a destination's addresses are raced (RFC 8305)
    /// instead of tried one after the other.
    bool raceAddresses = false;
    /// Connecting to a destination, all its addresses tried, may take this
    /// long; zero: no limit but the handshake limit.
    std::chrono::milliseconds connectTimeout{0};
    /// --udp: UDP ASSOCIATE is served, in the stream (tlsocks-connect) and
    /// with a relay port; without it the request is refused.
    bool udp = false;
    /// Each association's limits.
    struct UdpLimits
    {
        /// Largest payload relayed either way.
        std::size_t maxDatagram = 8192;
        /// Datagrams per second an association may send; zero: no limit.
        std::size_t rate = 0;
        /// Distinct destinations an association may send to.
        std::size_t maxDestinations = 256;
        /// An association in which nothing moved this long ends.
        std::chrono::seconds idleTimeout{120};
    };
    UdpLimits udpLimits;
    /// Sessions at the most; a connection beyond it is closed at once. Zero: no cap.
    std::size_t maxSessions = 0;
    /// Sessions per client address that have not reached the relay, at the
    /// most. Zero: no cap.
    std::size_t maxPendingPerAddress = 0;
    /// IPv6 clients count as one client per this many leading bits, under
    /// the caps and in the login checks' fair share.
    unsigned ipv6ClientPrefix = defaultIpv6ClientPrefix;
    /// The users of --users-file (besides the single user, if one is set).
    std::shared_ptr<const UserTable> users;
    /// Which destinations clients may reach; empty: all of them.
    DestinationRules destinationRules;
    /// --access-log: a file, or "-" for standard error; empty: none.
    std::string accessLog;
    /// --metrics-listen: where /metrics is served; none: no metrics.
    std::optional<tcp::endpoint> metricsEndpoint;
    /// The trace lines on standard output; --no-trace turns them off.
    bool trace = true;
    /// --proxy-protocol: every connection starts with a PROXY protocol
    /// header (version 1 or 2, as a load balancer sends it), read before the
    /// TLS handshake; the client it names is the session's client.
    bool proxyProtocol = false;
    /// --proxy-from: the peers whose headers are believed, as allow rules
    /// without ports; empty: loopback peers only.
    DestinationRules proxySources;
    /// Before closing, tell the client why: the SOCKS5 reply or login status
    /// that names the reason, instead of a silent close.
    bool errorReplies = false;
    /// --client-ca: clients present certificates, which the access log and
    /// the metrics show.
    bool clientCertificates = false;
    /// --ticket-key-file: instances share session tickets; the metrics count
    /// full and resumed handshakes.
    bool sharedTicketKeys = false;
    /// --login-by-certificate: a client whose certificate was verified may
    /// select "no authentication" and is known by its certificate's name.
    bool loginByCertificate = false;

    /// Where a connection goes that does not speak SOCKS5 after the handshake
    /// (a browser, a scanner), with the PROXY header version to send it
    /// first (0: none).
    struct Backend
    {
        tcp::endpoint endpoint;
        int proxyHeader = 0;
    };
    /// --fallback: such connections are relayed to this server (a web
    /// server) instead of closed; none: closed.
    std::optional<Backend> fallback;
    /// --pass-sni: a ClientHello naming `name` (lower case) is not answered
    /// here; the connection is passed on as it is.
    struct PassRule
    {
        std::string name;
        Backend backend;
    };
    std::vector<PassRule> passSni;

    /// The rule for a ClientHello's server name (lower case); null: none.
    const PassRule* passRuleFor(std::string_view name) const
    {
        for (const auto& rule : passSni)
            if (!name.empty() && rule.name == name)
                return &rule;
        return nullptr;
    }
};
