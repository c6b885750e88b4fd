#pragma once

// With the proxy serving UDP ASSOCIATE (--udp): the storm's UDP echo, the
// name server whose lookups hang until the round is over, the sockets that
// take datagrams and never answer, and a client association of either form
// (datagrams framed inside the TLS connection, or through the relay port).

#include "Client.hpp"
#include "Common.hpp"
#include "SharedPort.hpp"
#include "support/UdpPeer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace storm
{
/// Payloads that must never reach a destination start with this.
inline const std::string forbiddenTag = "forbidden:";

/// Datagrams that may wait for one name's lookup in an association: the
/// proxy's UdpAssociation::waitingPerName.
constexpr std::uint64_t waitingPerName = 8;

/// Echoes every datagram to where it came from, with a receive buffer large
/// enough that the floods' bursts do not cost anyone else's datagrams.
/// Counts the datagrams tagged forbidden it saw.
class DatagramEcho
{
public:
    DatagramEcho();
    ~DatagramEcho();
    DatagramEcho(const DatagramEcho&) = delete;
    DatagramEcho& operator=(const DatagramEcho&) = delete;

    std::uint16_t port() const { return peer.port(); }
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> forbidden{0};

private:
    UdpPeer peer;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

/// A name server on 127.0.0.1 that holds every query while the round runs
/// (the lookups hang), and answers them all NXDOMAIN when the round is over,
/// and any later one at once (a retry, a search domain), until it holds
/// again. Remembers the names asked. Two kinds of name are answered at once:
///   many-N.test    A 127.0.0.2 ... 127.0.0.16 (nothing listens), then A
///                  127.0.0.1; AAAA ::1
///   refuse-N.test  A 127.0.0.2 ... 127.0.0.17; no AAAA
///   silent-N.test  A 127.0.2.1 ... 127.0.2.24 (silent listeners), then A
///                  127.0.0.1; no AAAA
class HeldNameServer
{
public:
    /// Binds 127.0.0.1:port; throws std::runtime_error when it cannot.
    explicit HeldNameServer(std::uint16_t port);
    ~HeldNameServer();
    HeldNameServer(const HeldNameServer&) = delete;
    HeldNameServer& operator=(const HeldNameServer&) = delete;

    /// Queries from now on wait, unanswered.
    void hold();
    /// Every held query is answered NXDOMAIN, and so is any later one.
    void release();
    /// Whether `name` (lower case) was asked, waiting up to `wait` for it.
    bool asked(const std::string& name, std::chrono::milliseconds wait);
    std::atomic<std::uint64_t> queries{0};

private:
    struct Held
    {
        Bytes query;
        sockaddr_in from;
    };
    void answer(const Bytes& query, const sockaddr_in& from);
    /// The addresses of a name answered at once (4 or 16 bytes each); false
    /// for a name that hangs.
    static bool addressesOf(const std::string& name, bool ipv6, std::vector<Bytes>& addresses);
    void answerWith(const Bytes& question, const sockaddr_in& from, bool ipv6, const std::vector<Bytes>& addresses);

    UdpPeer peer;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true;
    std::vector<Held> held;
    std::set<std::string> names;
    std::thread worker;
};

/// Addresses of silent-N.test that never answer: 127.0.2.1 and up.
constexpr std::size_t silentAddressCount = 24;

/// A listener that accepts nothing and whose queue is full: a connection
/// to it hangs, its SYNs dropped, as to a host that is down.
class SilentListener
{
public:
    /// Listens on address:port; throws std::runtime_error when it cannot.
    SilentListener(const std::string& address, std::uint16_t port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int listener = -1;
    /// The connections that fill its queue.
    std::vector<int> fillers;
};

/// The connections of the process `pid` (the proxy) in the SYN-SENT state
/// toward 127.0.2.0/24, as the kernel's table lists them: the attempts
/// that wait for an answer. Other processes' (a test beside the storm)
/// are not counted.
std::size_t attemptsTowardSilentAddresses(int pid);

/// What the UDP kinds share: the servers, the proxy's limits as the
/// script set them, and what the clients of a round caused, to be found
/// again in the proxy's counters.
struct UdpServers
{
    UdpServers(std::uint16_t nameServerPort);

    DatagramEcho echo;
    HeldNameServer names;
    /// For the CONNECT kinds run beside the UDP ones: a TCP echo on ::1.
    PlainEcho echo6;
    /// Sockets that take datagrams and never read them, and ports where
    /// nothing listens: destinations beyond the echo.
    std::vector<std::unique_ptr<UdpPeer>> sinks;
    /// Taken just below the kernel's ephemeral range, so that no socket
    /// of the run (the clients' own) is given one of them.
    std::vector<std::uint16_t> closedPorts;
    /// The addresses of silent-N.test that never answer, at the echo's port.
    std::vector<std::unique_ptr<SilentListener>> silent;
    /// Silent-address clients whose request waits for its connection now.
    std::atomic<std::size_t> silentWaiting{0};
    /// Listens silently on each of silent-N.test's addresses at `port`.
    bool silenceAddresses(std::uint16_t port);

    std::uint64_t rate = 200;         ///< --udp-rate
    std::uint64_t maxDestinations = 16; ///< --udp-max-destinations
    std::uint64_t idleSeconds = 3;    ///< --udp-idle-timeout

    /// Associations granted, by form.
    std::atomic<std::uint64_t> streamForms{0}, relayForms{0};
    /// Drops the clients caused, by the counter's reason: at least (rate)
    /// or exactly (the others); rate drops are at most `rateAtMost`.
    std::atomic<std::uint64_t> rateAtLeast{0}, rateAtMost{0}, destinations{0}, source{0}, lookup{0},
        unknownSource{0};
    /// Associations the clients saw ended by the idle limit.
    std::atomic<std::uint64_t> idleEnded{0};

    /// Zeroes what the clients count, before the measured round.
    void newRound();
};

/// One UDP association of a storm client.
class Association
{
public:
    /// Handshake, login and UDP ASSOCIATE: in the stream, or for a relay
    /// port. For the relay port the client's socket is bound first on
    /// 127.0.0.1, and the request names it when `namePort` is set (zeros
    /// otherwise). False with `why` set when the proxy did not grant it.
    /// Counted in `servers` by form once granted.
    bool open(const Target& t, UdpServers& servers, bool inStream, std::string& why, bool namePort = false);

    /// Sends one datagram (RFC 1928 header and payload): a frame, or to the
    /// relay port from the client's socket.
    bool send(const Bytes& datagram);
    /// Several datagrams at once: frames in one write, or one after the other.
    bool sendAll(const std::vector<Bytes>& datagrams);
    /// The next datagram from the proxy, header and payload, within `wait`.
    /// At the client's own socket, datagrams from anywhere but the relay
    /// port are passed over (a stray to a port once closed).
    std::optional<Bytes> receive(std::chrono::milliseconds wait);
    /// Sends `payload` to 127.0.0.1:port and expects it back, byte for
    /// byte, with the header naming that port; empty, else why not.
    std::string echo(std::uint16_t port, const Bytes& payload, std::chrono::milliseconds wait = std::chrono::seconds(5));

    bool inStream() const { return stream; }
    TlsClient& connection() { return tls; }
    /// The relay port (relay-port form).
    std::uint16_t relayPort() const { return relay; }
    /// The client's own UDP socket (relay-port form).
    UdpPeer& socket() { return *mine; }

private:
    bool openForm(const Target& t, bool inStream, std::string& why, bool namePort);

    TlsClient tls;
    bool stream = true;
    std::uint16_t relay = 0;
    std::unique_ptr<UdpPeer> mine;
};

/// The RFC 1928 header naming 127.0.0.1:port.
Bytes loopbackHeader(std::uint16_t port);
/// Bytes of a text.
Bytes textBytes(const std::string& text);
} // namespace storm
