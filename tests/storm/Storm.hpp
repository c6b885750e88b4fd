#pragma once

// The storm: good and abusive clients of every kind, run side by side. The
// kinds are members of Storm, each defined in a file of its own in abuse/.

#include "Common.hpp"

namespace storm
{
enum class Kind
{
    good,
    garbage,
    tlsGarbage,
    quitter,
    slow,
    refusedGreeting,
    wrongPassword,
    overlong,
    slowReaderKeyUpdates,
    expensiveHello,
    fireHose,
    slowProxyHeader,
    oversizedProxyHeader,
    garbageProxyHeader,
    badCertificate,
    browser,
    scanner,
    stalledFallback,
    passthrough,
    otherServerName,
    tricklingHello,
    backendDown,
    udpGood,
    udpFlood,
    udpManyDestinations,
    udpOtherAddress,
    udpOtherPort,
    udpIdle,
    udpHangingName,
    udpStranger,
    manyAddresses,
    ipv6Request,
    silentAddresses,
    count
};

/// How the storm's report names the kind.
const char* kindName(Kind k);

/// Size of the stalled reader's download: more than the proxy's socket
/// buffers toward it hold, which grow to 4 MiB on loopback.
constexpr std::uint64_t slowDownloadBytes = 8 * 1024 * 1024;

/// Why the proxy refuses a client certificate: the reason its trace line
/// gives ("Client certificate refused: REASON") and the label of its
/// counter (tlsocks_client_certificates_refused_total{reason="LABEL"}).
struct CertificateRefusal
{
    const char* reason;
    const char* label;
};

/// What the proxy says of the bad-certificate client of `variant`.
CertificateRefusal certificateRefusal(std::uint64_t variant);

/// The kinds of refusal the bad-certificate clients take turns at.
constexpr std::uint64_t certificateRefusals = 6;

/// The most a client uploads to a fallback that stops reading: more than
/// the loopback paths' socket buffers hold, so that only a proxy that takes
/// everything lets all of it go.
constexpr std::uint64_t stallUploadBytes = 64 * 1024 * 1024;

/// The scanner client of `variant` sends 05 first: it stays with SOCKS5.
inline bool scannerSpeaksSocks(std::uint64_t variant) { return variant % 4 == 3; }

/// The trickling hello of `variant` waits for the proxy's handshake limit.
inline bool waitsForTheLimit(std::uint64_t variant) { return variant % 6 == 0; }

/// The refused-greeting client of `variant` sends no SOCKS5 version: with
/// a fallback it goes to the web server.
bool greetingFallsBack(std::uint64_t variant, bool permissive);

struct SharedPort;
struct UdpServers;

struct Job
{
    Kind kind;
    std::uint64_t variant;
};

struct Outcome
{
    bool ok = true;
    std::string why;
    std::uint64_t bytesChecked = 0;
};

class Storm
{
public:
    Storm(const Target& target, std::uint16_t echoPort, std::uint16_t sourcePort, std::uint64_t relayBytes,
          bool permissive, bool errorReplies = false)
        : t(target), echoPort(echoPort), sourcePort(sourcePort), relayBytes(relayBytes), permissive(permissive),
          errorReplies(errorReplies)
    {
    }

    /// Runs one client of the job's kind.
    Outcome run(const Job& job, std::mt19937_64& random);

    /// Reads what the bad-certificate clients present from the test
    /// certificates' folder. Throws std::runtime_error.
    void badCertificatesFrom(const std::string& folder);

    /// With the port shared with a website: the storm's web server behind
    /// the proxy's fallback and the echo a server name is passed on to.
    void sharePort(SharedPort* servers) { shared = servers; }

    /// With UDP ASSOCIATE served (--udp): the storm's UDP echo, name server
    /// and silent destinations.
    void serveUdp(UdpServers* servers) { udp = servers; }

private:
    Bytes request(std::uint64_t variant) const
    {
        // The name form goes through the resolver with a numeric name: no
        // name server is ever asked.
        return variant % 2 == 0 ? socks::connectIpv4(loopback(), echoPort)
                                : socks::connectDomain("127.0.0.1", echoPort);
    }

    static Outcome failed(std::string why) { return {false, std::move(why), 0}; }

    /// The proxy refuses: with error replies on it first sends `reply` (when
    /// the refusal has one), then it closes without another byte.
    bool refusedWith(TlsClient& c, const Bytes& reply) const
    {
        if (errorReplies && !reply.empty() && !c.receiveExpect(reply))
            return false;
        return c.closedWithoutData(std::chrono::seconds(5));
    }

    /// Relays 1 MiB each way. Variants: pipelined or step by step, IPv4 or
    /// name form, TLS 1.3 or 1.2, TLS 1.3 key updates during the relay, and,
    /// when the proxy is permissive, a method list or no authentication.
    Outcome good(std::uint64_t variant);

    /// Bytes that are not TLS at all.
    Outcome garbage(std::uint64_t variant, std::mt19937_64& random);

    /// A good TLS handshake, then random bytes at one step of the dialogue.
    Outcome tlsGarbage(std::uint64_t variant, std::mt19937_64& random);

    /// Stops at one step of the dialogue: closes, resets, or falls silent and
    /// then closes.
    Outcome quitter(std::uint64_t variant, std::mt19937_64& random);

    /// Every byte of the dialogue and of a short relay in its own TLS record.
    Outcome slow(std::uint64_t variant);

    /// Greetings the proxy must refuse without a reply: 05 01 00 above all
    /// while no-auth is off; lists without 02 (or 00) when lists are read.
    Outcome refusedGreeting(std::uint64_t variant);

    Outcome wrongPassword(std::uint64_t variant);

    Outcome overlong(std::uint64_t variant);

    /// Stops reading a download until the proxy's socket toward it is full
    /// (its write cut short), then asks for TLS 1.3 key updates: the proxy
    /// answers each from inside a read while a record of its own is
    /// half-sent. Then reads on, asking again now and then. Every byte must
    /// arrive.
    Outcome slowReaderKeyUpdates(std::uint64_t variant);

    /// A ClientHello offering only key-exchange groups whose shares are dear
    /// to compute: refused at once, at the price of a cheap one.
    Outcome expensiveHello(std::uint64_t variant);

    /// Downloads and uploads at full speed at once, so that its sockets are
    /// always ready: the proxy must still serve everyone else.
    Outcome fireHose(std::uint64_t variant);
    /// With the proxy behind a balancer: a header a byte at a time, then
    /// silence (or, for some, the rest and a checked relay).
    Outcome slowProxyHeader(std::uint64_t variant, std::mt19937_64& random);
    /// A header longer than its format allows.
    Outcome oversizedProxyHeader(std::uint64_t variant, std::mt19937_64& random);
    /// Bytes that are no valid header.
    Outcome garbageProxyHeader(std::uint64_t variant, std::mt19937_64& random);
    /// With the proxy asking for client certificates: none, or one it must
    /// refuse. The handshake fails, or the first read finds the connection
    /// ended without a byte.
    Outcome badCertificate(std::uint64_t variant);

    /// With the port shared with a website (--fallback, --pass-sni): an
    /// HTTP client after the handshake, answered by the web server.
    Outcome browser(std::uint64_t variant);
    /// Random bytes after the handshake (or 05 and garbage).
    Outcome scanner(std::uint64_t variant, std::mt19937_64& random);
    /// An upload to a web server that stops reading.
    Outcome stalledFallback(std::uint64_t variant);
    /// A ClientHello naming the server passed on: echoed by it.
    Outcome passthroughClient(std::uint64_t variant, std::mt19937_64& random);
    /// A ClientHello the proxy must answer itself.
    Outcome otherServerName(std::uint64_t variant);
    /// A ClientHello that trickles, then stops.
    Outcome tricklingHello(std::uint64_t variant, std::mt19937_64& random);
    /// A ClientHello naming a server passed on to a closed port.
    Outcome backendDown(std::uint64_t variant);

    /// With --udp: datagrams of 1 to 8192 bytes to the UDP echo, by address
    /// or by numeric name, in the stream or through the relay port, each
    /// answer checked byte for byte.
    Outcome udpGood(std::uint64_t variant);
    /// Thousands of datagrams to the echo at once, far beyond the rate: the
    /// rate's worth pass, the rest are dropped, the association lives on.
    Outcome udpFlood(std::uint64_t variant);
    /// More destinations than an association may have (sockets that never
    /// answer, closed ports): those beyond the limit dropped.
    Outcome udpManyDestinations(std::uint64_t variant);
    /// Datagrams to a relay port from another loopback address: dropped,
    /// before and after the client's own first one.
    Outcome udpOtherAddress(std::uint64_t variant);
    /// Datagrams to a relay port from another port of the client's address,
    /// after its port is known (first datagram, or named in the request).
    Outcome udpOtherPort(std::uint64_t variant);
    /// One echo, then nothing: ended by the UDP idle limit.
    Outcome udpIdle(std::uint64_t variant);
    /// Datagrams to a name whose lookup hangs, beside datagrams by address
    /// that must keep flowing; those waiting for the name are bounded.
    Outcome udpHangingName(std::uint64_t variant);
    /// Datagrams from a stranger to the association's outbound port: dropped,
    /// the answers of the destination the client sent to relayed.
    Outcome udpStranger(std::uint64_t variant);
    /// With --race-addresses: CONNECT to a name of 16 addresses (and ::1),
    /// all refusing but the last, or all refusing: the relay through the
    /// one that answers, or the close.
    Outcome manyAddresses(std::uint64_t variant);
    /// With --accept-ipv6-requests: CONNECT carrying ::1, to an echo there
    /// (the relay checked) or to a port where nothing listens (the close).
    Outcome ipv6Request(std::uint64_t variant);
    /// With --race-addresses: CONNECT to a name of 24 addresses that never
    /// answer (their SYNs dropped) before one that does. While it waits, the
    /// proxy's connection attempts toward them, counted in the kernel's
    /// table, stay within the bound for each such session waiting; then
    /// the relay through the one that answers, checked.
    Outcome silentAddresses(std::uint64_t variant);

    const Target& t;
    std::uint16_t echoPort;
    /// A destination that sends `slowDownloadBytes` and discards what it gets.
    std::uint16_t sourcePort;
    std::uint64_t relayBytes;
    /// The proxy admits no-auth and reads method lists.
    bool permissive;
    /// The proxy runs with --error-replies.
    bool errorReplies;
    /// What the bad-certificate client of variant v presents: the
    /// identity at v % certificateRefusals.
    std::vector<Identity> badIdentities;
    /// The shared-port servers; null: the proxy shares no port.
    SharedPort* shared = nullptr;
    /// The UDP servers; null: the proxy serves no UDP.
    UdpServers* udp = nullptr;
};
} // namespace storm
