#pragma once

#include "net/ClientCertificate.hpp"
#include "observe/DescriptorGauge.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The proxy's counters and gauges, and their Prometheus text exposition.
///
/// One object serves the whole process: every session and event loop reports
/// into it. Each update is one or two relaxed atomic operations, with no lock
/// and no allocation, so it can be called from any thread at any time. The
/// values are read only when render() is called (by a scrape); a render that
/// runs while other threads update may see one update and not another that
/// happened at about the same moment, which a scraper never notices.
///
/// render() costs the same whatever the number of sessions: the open
/// descriptors come from a DescriptorGauge, which is exact on Linux 6.2 and
/// later and, on older kernels, may be up to a second old.
class Metrics
{
public:
    /// How a session ended, for tlsocks_sessions_ended_total{outcome="..."}.
    enum class Outcome
    {
        relayed,
        refusedGreeting,
        refusedLogin,
        refusedRule,
        refusedRequest,
        lookupFailed,
        connectFailed,
        timeout,
        closedEarly,
        /// With a fallback or servers passed on by name (showSharedPort):
        fallback,
        passthrough,
        backendFailed,
        count
    };

    /// The label value of an outcome ("relayed", "refused-greeting", ...);
    /// "unknown" for a value outside the enumeration.
    static const char* outcomeLabel(Outcome outcome);

    /// Upper bounds of the lookup duration histogram's finite buckets, in
    /// nanoseconds (0.001 s to 10 s); +Inf follows them.
    static constexpr std::array<std::int64_t, 10> lookupBucketBounds{
        1'000'000, 5'000'000, 10'000'000, 50'000'000, 100'000'000,
        500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

    /// Records the start of the process (read from /proc, or now when that
    /// cannot be read) for process_start_time_seconds.
    Metrics();

    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// A session began: the open gauge and the total go up by one.
    void sessionOpened();
    /// A session ended: the open gauge goes down by one, its outcome's
    /// counter up by one.
    void sessionClosed(Outcome outcome);
    /// The bytes a session relayed each way; called once, when it ends.
    void bytesRelayed(std::uint64_t clientToDestination, std::uint64_t destinationToClient);
    void handshakeFailed();
    /// With a ticket key file or client certificates: the handshakes
    /// completed, in full and resumed, are part of the text. Call before
    /// the first scrape.
    void showTlsHandshakes() { tlsHandshakes = true; }
    /// A TLS handshake completed, in full or resuming an earlier session.
    void handshakeCompleted(bool resumed);
    /// With client certificates: tlsocks_client_certificates_refused_total
    /// is part of the text. Call before the first scrape.
    void showClientCertificates() { clientCertificates = true; }
    /// With --fallback or --pass-sni: the outcomes fallback, passthrough and
    /// backend-failed are part of the text. Call before the first scrape.
    void showSharedPort() { sharedPort = true; }
    /// A client's certificate was refused, for `reason`.
    void certificateRefused(clientcert::Reason reason);
    void loginFailed();
    /// A name lookup began: the in-flight gauge goes up by one.
    void lookupStarted();
    /// A name lookup ended after `duration`: the in-flight gauge goes down
    /// by one and the duration goes into the histogram.
    void lookupEnded(std::chrono::nanoseconds duration);
    /// The listener paused before accepting again (out of descriptors or memory).
    void acceptBackoff();
    /// A connection was closed at once because a session cap was reached.
    void connectionRefusedByCap();
    /// With --proxy-protocol: the PROXY header counters are part of the
    /// text. Call before the first scrape.
    void showProxyHeaders() { proxyHeaders = true; }
    /// A connection came from a peer not trusted to send a PROXY header.
    void proxyPeerUntrusted();
    /// A connection brought no valid PROXY header (bad, too long, or cut
    /// short by its peer).
    void proxyHeaderInvalid();

    /// Why a datagram was not relayed, for
    /// tlsocks_udp_datagrams_dropped_total{reason="..."}.
    enum class Drop
    {
        malformed,     ///< no valid RFC 1928 header
        fragment,      ///< FRAG other than zero
        size,          ///< larger than --udp-max-datagram
        rate,          ///< over the association's --udp-rate
        rule,          ///< a destination the rules refuse
        lookup,        ///< its name could not be looked up, or too many waited for it
        destinations,  ///< a destination beyond --udp-max-destinations
        source,        ///< from an address or port other than the client's
        unknownSource, ///< an answer from where the client never sent to
        queue,         ///< no room left toward a slow client, or the send failed
        count
    };
    static const char* dropLabel(Drop drop);
    /// With --udp: the UDP association counters are part of the text. Call
    /// before the first scrape.
    void showUdp() { udp = true; }
    /// A UDP association began: `inStream` inside the TLS connection, else
    /// with a relay port.
    void udpAssociationStarted(bool inStream);
    /// A datagram was relayed: `up` client to destination.
    void udpDatagramRelayed(bool up);
    void udpDatagramDropped(Drop drop);

    /// The text exposition (Content-Type text/plain; version=0.0.4) of every
    /// metric, with # HELP and # TYPE lines.
    std::string render() const;

private:
    using Counter = std::atomic<std::uint64_t>;
    using Gauge = std::atomic<std::int64_t>;

    static constexpr std::size_t outcomeCount = static_cast<std::size_t>(Outcome::count);

    Gauge sessionsOpen{0};
    Counter sessionsTotal{0};
    std::array<Counter, outcomeCount> sessionsEnded{};
    Counter bytesClientToDestination{0};
    Counter bytesDestinationToClient{0};
    Counter handshakesFailed{0};
    std::array<Counter, 2> handshakesCompleted{}; ///< full, resumed
    bool tlsHandshakes = false;
    bool clientCertificates = false;
    bool sharedPort = false;
    /// Indexed by clientcert::Reason; `none` is never counted.
    std::array<Counter, clientcert::reasonCount> certificatesRefused{};
    Counter loginsFailed{0};
    Gauge lookupsInFlight{0};
    /// Observations per bucket, not cumulative (the last one is +Inf);
    /// render() adds them up.
    std::array<Counter, lookupBucketBounds.size() + 1> lookupBuckets{};
    Counter lookupNanoseconds{0};
    Counter acceptBackoffs{0};
    Counter refusedByCap{0};
    bool proxyHeaders = false;
    Counter proxyPeersUntrusted{0};
    Counter proxyHeadersInvalid{0};
    bool udp = false;
    std::array<Counter, 2> udpAssociations{}; ///< in the stream, with a relay port
    std::array<Counter, 2> udpDatagrams{};    ///< up, down
    std::array<Counter, static_cast<std::size_t>(Drop::count)> udpDropped{};
    /// Unix time of the process start, in hundredths of a second.
    std::int64_t startTimeCentiseconds = 0;
    /// Read by render(); reading it changes nothing the text shows but the
    /// figure itself.
    mutable DescriptorGauge descriptors;
};
