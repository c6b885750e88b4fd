#pragma once

// The one TLS client of the unit tests and the abuse storm: a TCP
// connection to the proxy on which every step of a client can be taken on
// its own, done right or done wrong. Blocking with socket time limits,
// so a server that misbehaves cannot hang its caller; switched to
// non-blocking for a pump that moves bytes both ways. It needs neither
// GoogleTest nor the proxy's code: callers assert on what it returns.

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

/// Bytes from a list of values: bytes({0x05, 0x01, 0x02}).
Bytes bytes(std::initializer_list<int> values);
/// Bytes of a text, without a terminator.
Bytes bytes(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);

/// What a TlsClient's ClientHello offers.
struct TlsHello
{
    int maxVersion = 0;           ///< TLS1_2_VERSION caps the protocol; 0: the highest
    const char* groups = nullptr; ///< only these key-exchange groups ("ffdhe8192")
    bool tls13Only = false;       ///< offer TLS 1.3 alone
    const char* ciphers = nullptr;      ///< only these TLS 1.2 ciphers
    const char* ciphersuites = nullptr; ///< only these TLS 1.3 suites
    const char* sigalgs = nullptr;      ///< only these signature algorithms
    const char* certificate = nullptr;  ///< a PEM chain to present when asked, with `key`
    const char* key = nullptr;
    SSL_SESSION* session = nullptr;     ///< offer to resume this session
    const char* serverName = nullptr;   ///< the server name to send (SNI)
    /// ALPN protocols to offer, in the wire form: "\x02h2\x08http/1.1".
    const char* alpn = nullptr;
};

/// The first flight of a TLS client with these settings: the ClientHello's
/// records, as they would go out on a connection.
Bytes clientHelloBytes(const TlsHello& hello);

class TlsClient
{
public:
    /// How a read ended.
    enum class End
    {
        data,        ///< the bytes asked for arrived
        closeNotify, ///< the server sent a TLS closure alert
        closed,      ///< the connection ended without a closure alert
        timeout,     ///< nothing happened within the timeout
    };

    using Hello = TlsHello;

    /// Not connected yet: see connectTcp().
    TlsClient() = default;
    /// Opens a TCP connection to 127.0.0.1:port, from the loopback address
    /// `from` when given ("127.0.0.2"), with Nagle's delay off and every
    /// read and write limited to `timeout`; no TLS yet.
    explicit TlsClient(std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const char* from = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    /// A TCP connection to `to`, optionally from the address `from`; reads
    /// and writes limited to `timeout` like the connect itself.
    bool connectTcp(const sockaddr_in& to, const sockaddr_in* from = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool connected() const { return socketFd >= 0; }
    /// The connection's own port (0 when not connected).
    std::uint16_t localPort() const;
    /// TLS client handshake; true when it succeeded.
    bool handshake(const Hello& hello = {});
    /// The ALPN protocol the server selected; empty: none.
    std::string alpnSelected() const;
    /// Writes `prefix` (a PROXY protocol header) on the TCP connection so
    /// that it leaves in one segment with whatever is written next, as a
    /// balancer sends it.
    bool sendAhead(const Bytes& prefix);
    /// sendAhead(prefix), then the TLS handshake.
    bool handshakeAfter(const Bytes& prefix);
    /// Sends the first `size` bytes of a TLS ClientHello in clear, then stops.
    bool sendPartialHello(std::size_t size);
    /// Writes bytes on the TCP connection itself, bypassing TLS.
    bool sendPlain(const Bytes& data);
    /// Reads raw TCP bytes until the server ends the connection; false on timeout.
    bool plainReadToEnd(Bytes& received);
    /// True when the server ends the TCP connection (end or reset; with
    /// `inOrder`, an end alone) within the wait without sending a byte.
    bool closedPlain(std::chrono::milliseconds wait, bool inOrder = false);
    /// Writes all bytes in one TLS record (or as many as needed).
    bool send(const Bytes& data);
    /// Writes each byte in a TLS record of its own, with a pause after each.
    bool sendByteByByte(const Bytes& data, std::chrono::microseconds pause = {});
    /// Reads exactly n bytes.
    End readExact(std::size_t n, Bytes& out);
    std::optional<Bytes> readExact(std::size_t n);
    /// Reads as many bytes as `expected` holds; true when they are those.
    bool receiveExpect(const Bytes& expected);
    /// Reads until the connection ends or the limit is reached; reports how it ended.
    End readToEnd(Bytes& out, std::size_t limit = 64u << 20);
    /// True when the server ends the connection without sending a byte or a closure alert.
    bool closedWithoutReply();
    /// True when, within the wait, the server ends the TLS stream in any way
    /// (closure alert, end, reset) without sending application data first.
    bool closedWithoutData(std::chrono::milliseconds wait);
    /// Reads and discards raw bytes until the peer closes or the wait ends.
    void drain(std::chrono::milliseconds wait);
    /// Sends all of `out` while reading `expectIn` bytes at the same time, so
    /// that neither side's buffers can stall the other; returns what was read.
    Bytes exchange(const Bytes& out, std::size_t expectIn,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// Sends a TLS closure alert, then closes the socket.
    void closeNotifyAndClose();
    /// Closes the TCP connection without a TLS closure alert.
    void close();
    /// Resets the TCP connection (RST).
    void reset();
    /// Sends a TLS closure alert and keeps the connection for reading.
    void sendCloseNotify();
    /// Stops sending: TCP half-close.
    void shutdownWrite();
    /// The session, to resume it on another connection (SSL_SESSION_free it).
    SSL_SESSION* session() const;
    /// The handshake resumed the session offered.
    bool resumed() const;
    /// SHA-256 of the server's certificate, as hex; empty before the handshake.
    std::string peerCertificateDigest() const;
    /// Asks for new traffic keys in both directions; the request goes out
    /// with the next record sent.
    bool requestKeyUpdate();

    /// Every blocking read and write gives up after `timeout`.
    void setTimeout(std::chrono::milliseconds timeout);
    /// For a pump: TLS reads and writes return at once.
    void setNonBlocking();
    int fd() const { return socketFd; }
    SSL* ssl() const { return tls; }

private:
    End readOnce(std::uint8_t* data, std::size_t size, std::size_t& got);

    int socketFd = -1;
    SSL* tls = nullptr;
};
