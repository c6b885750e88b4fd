#pragma once

#include <chrono>
#include <cstdint>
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

/// A small blocking TLS client for tests. Every read and write gives up after
/// the timeout, so a server that misbehaves cannot hang a test.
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

    /// Opens a TCP connection to 127.0.0.1:port, from the loopback address
    /// `from` when given ("127.0.0.2"); no TLS yet.
    explicit TlsClient(std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const char* from = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return fd >= 0; }
    /// The connection's own port (0 when not connected).
    std::uint16_t localPort() const;
    /// TLS client handshake; true when it succeeded. With `groups`, TLS 1.3
    /// only, offering just those key-exchange groups ("ffdhe8192").
    bool handshake(const char* groups = nullptr);
    /// The TLS handshake with `prefix` (a PROXY protocol header) sent just
    /// before the ClientHello, both in one TCP segment as a balancer sends
    /// them.
    bool handshakeAfter(const Bytes& prefix);
    /// Writes bytes on the TCP connection itself, bypassing TLS.
    bool sendPlain(const Bytes& data);
    /// Reads raw TCP bytes until the server ends the connection; false on timeout.
    bool plainReadToEnd(Bytes& received);
    /// Writes all bytes in one TLS record (or as many as needed).
    bool send(const Bytes& data);
    /// Writes each byte in a TLS record of its own.
    bool sendByteByByte(const Bytes& data);
    /// Reads exactly n bytes.
    End readExact(std::size_t n, Bytes& out);
    std::optional<Bytes> readExact(std::size_t n);
    /// Reads until the connection ends or the limit is reached; reports how it ended.
    End readToEnd(Bytes& out, std::size_t limit = 64u << 20);
    /// True when the server ends the connection without sending a byte or a closure alert.
    bool closedWithoutReply();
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
    /// SHA-256 of the server's certificate, as hex; empty before the handshake.
    std::string peerCertificateDigest() const;
    /// Asks for new traffic keys in both directions; the request goes out
    /// with the next record sent.
    bool requestKeyUpdate();

private:
    End readOnce(std::uint8_t* data, std::size_t size, std::size_t& got);

    int fd = -1;
    void* ssl = nullptr;
};
