#pragma once

// Client side of the storm: connections from the kit's TLS client (with a
// balancer's PROXY header when asked), the SOCKS5 messages it sends, a
// non-blocking pump that moves checked bytes both ways, and readings of the
// proxy's /proc entry.

#include "Pattern.hpp"
#include "support/ProxyHeaders.hpp"
#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"
#include "support/TlsClient.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace storm
{
using ::Bytes;
using Clock = std::chrono::steady_clock;

using kit::ipv4Address;

/// With the proxy behind a balancer (--proxy-protocol): every connection the
/// storm opens starts with a PROXY protocol header naming a client of its
/// own, as a balancer's would. Set before any client runs.
void sendProxyHeaders(bool on);
bool sendingProxyHeaders();
/// The header of the storm's n-th connection: version 2 (three in four) or
/// version 1, for a client in 198.51.100.0/24 or 2001:db8::/32.
Bytes proxyHeaderFor(std::uint64_t n);

/// The kit's TLS client, the one the unit tests use too.
using ::TlsClient;
using ::TlsHello;

/// A client certificate, its chain and its key, read once: a handshake
/// that presents it reads no file. No certificate: the client presents none.
struct Identity
{
    std::shared_ptr<X509> certificate;
    std::shared_ptr<STACK_OF(X509)> chain;
    std::shared_ptr<EVP_PKEY> key;
};
/// The first certificate of a PEM file, the others as its chain, and the
/// key; throws std::runtime_error when one of them cannot be read.
Identity readIdentity(const std::string& chainFile, const std::string& keyFile);
/// The same, with `copies` more copies of `extra` at the end of its chain.
Identity withChainOf(Identity identity, const std::shared_ptr<X509>& extra, int copies);

/// With the proxy asking for client certificates (--client-ca): what every
/// storm client of every mode presents when asked. Set before any client runs.
void presentCertificate(Identity identity);
/// A TLS handshake that presents `identity` instead.
bool handshakeAs(TlsClient& client, const Identity& identity, const TlsHello& hello = {});

/// A TCP connection to the proxy, optionally from a given loopback source
/// address, reads and writes limited to 20 s. With sendProxyHeaders on, the
/// connection's PROXY header goes ahead of whatever the client sends first.
bool connectTcp(TlsClient& client, const sockaddr_in& proxy, const sockaddr_in* source = nullptr);
/// The same with no PROXY header, whatever sendProxyHeaders says: the client
/// sends its own.
bool connectTcpBare(TlsClient& client, const sockaddr_in& proxy, const sockaddr_in* source = nullptr);

/// The SOCKS5 messages the clients send, from the tests' client kit.
namespace socks = ::socks5client;

/// How a client opens its relay.
struct RelayStyle
{
    int maxTlsVersion = 0;                 ///< 0: the highest both sides speak
    Bytes greeting{0x05, 0x01, 0x02};      ///< a single method or a method list
    bool noAuth = false;                   ///< expect 05 00 and send no login
};

/// Opens a relay through the proxy: handshake, greeting, login and request.
/// With `pipelined` all messages go in one write.
bool openRelay(TlsClient& client, const sockaddr_in& proxy, const std::string& user,
               const std::string& password, const Bytes& request, bool pipelined,
               std::string& why, const sockaddr_in* source = nullptr, const RelayStyle& style = {});

/// Moves a pattern both ways over a non-blocking TLS client: sends `sendBytes`
/// of Pattern(seed) and expects `receiveBytes` of Pattern(seed) back.
class Exchange
{
public:
    Exchange(SSL* ssl, std::uint64_t seed, std::uint64_t sendBytes, std::uint64_t receiveBytes);

    /// Asks for a TLS 1.3 key update (both directions) after every `bytes` sent.
    void keyUpdateEvery(std::uint64_t bytes) { keyUpdateInterval = bytes; }
    /// Reads at most `bytes` in one step: a slow reader.
    void readAtMostPerStep(std::uint64_t bytes) { readLimit = bytes; }

    /// Makes all progress possible now. Returns false once failed.
    bool step();
    bool done() const { return sent == toSend && received == toReceive; }
    bool failed() const { return !why.empty(); }
    /// The last TLS call would block for writing.
    bool wantsWrite() const { return blockedOnWrite; }
    std::uint64_t receivedBytes() const { return received; }
    std::uint64_t sentBytes() const { return sent; }
    const std::string& error() const { return why; }

    /// Runs a single exchange to the end with poll(); false on failure or time-out.
    bool runAlone(int fd, std::chrono::milliseconds timeout);

private:
    bool fail(std::string text);

    SSL* ssl;
    Pattern pattern;
    std::uint64_t toSend, toReceive;
    std::uint64_t sent = 0, received = 0;
    Bytes out;
    std::size_t outSize = 0;
    bool blockedOnWrite = false;
    std::uint64_t keyUpdateInterval = 0;
    std::uint64_t nextKeyUpdate = 0;
    std::uint64_t readLimit = 0;
    std::string why;
};

/// Readings of another process.
struct ProcessFigures
{
    long rssKb = -1;
    long descriptors = -1;
    long long cpuTicks = -1; ///< utime + stime
};
ProcessFigures readProcess(int pid);
bool processAlive(int pid);
/// "ProxySession Create" and "ProxySession Destroy" counts in a trace file.
std::pair<long, long> sessionCounts(const std::string& traceFile);
/// The lines of a trace file that start with `prefix`, counted by the rest
/// of the line.
std::map<std::string, long> linesAfter(const std::string& traceFile, const std::string& prefix);
} // namespace storm
