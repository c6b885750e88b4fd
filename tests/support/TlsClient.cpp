#include "support/TlsClient.hpp"

#include "support/Sockets.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
/// The hello's server name and ALPN offer, on a connection not yet begun.
bool applyNames(SSL* tls, const TlsHello& hello)
{
    if (hello.serverName != nullptr && SSL_set_tlsext_host_name(tls, hello.serverName) != 1)
        return false;
    // The offer is in wire form, each name preceded by its length byte: "\x02h2" is three bytes.
    // It is measured as a C string, so it ends at the first zero byte. Unlike its neighbours,
    // SSL_set_alpn_protos returns 0 for success.
    if (hello.alpn != nullptr &&
        SSL_set_alpn_protos(tls, reinterpret_cast<const unsigned char*>(hello.alpn),
                            static_cast<unsigned int>(std::char_traits<char>::length(hello.alpn))) != 0)
        return false;
    return true;
}
} // namespace

Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TlsClient::TlsClient(std::uint16_t port, std::chrono::milliseconds timeout, const char* from)
{
    // Port 0 leaves the choice of source port to the kernel. Without a source address this value
    // is unused, and a null pointer is passed instead.
    const sockaddr_in source = kit::ipv4Address(from != nullptr ? from : "", 0);
    if (connectTcp(kit::ipv4Address("127.0.0.1", port), from != nullptr ? &source : nullptr, timeout))
        kit::noDelay(socketFd);
}

TlsClient::~TlsClient()
{
    close();
}

bool TlsClient::connectTcp(const sockaddr_in& to, const sockaddr_in* from, std::chrono::milliseconds timeout)
{
    // A failed connection leaves socketFd at -1, which handshake() and close() check for.
    socketFd = kit::connectTcp(to, from, timeout);
    if (socketFd < 0)
        return false;
    setTimeout(timeout);
    return true;
}

bool TlsClient::handshake(const Hello& hello)
{
    if (socketFd < 0)
        return false;
    // Call this once per connection, as the pointer is overwritten. When a later step fails the
    // object stays in tls, and close() frees it.
    tls = SSL_new(kit::clientContext());
    SSL_set_fd(tls, socketFd);
    // A write returns once a record has left, so that a pump on a
    // non-blocking socket can go on with the rest.
    SSL_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (hello.maxVersion != 0 && SSL_set_max_proto_version(tls, hello.maxVersion) != 1)
        return false;
    if (hello.tls13Only && SSL_set_min_proto_version(tls, TLS1_3_VERSION) != 1)
        return false;
    if (hello.groups != nullptr && SSL_set1_groups_list(tls, hello.groups) != 1)
        return false;
    // OpenSSL keeps two separate lists: this one covers TLS 1.2 and older, the ciphersuites below
    // cover TLS 1.3. Setting one leaves the other at its default.
    if (hello.ciphers != nullptr && SSL_set_cipher_list(tls, hello.ciphers) != 1)
        return false;
    if (hello.ciphersuites != nullptr && SSL_set_ciphersuites(tls, hello.ciphersuites) != 1)
        return false;
    if (hello.sigalgs != nullptr && SSL_set1_sigalgs_list(tls, hello.sigalgs) != 1)
        return false;
    if (hello.certificate != nullptr && (SSL_use_certificate_chain_file(tls, hello.certificate) != 1 ||
                                         SSL_use_PrivateKey_file(tls, hello.key, SSL_FILETYPE_PEM) != 1))
        return false;
    if (hello.session != nullptr && SSL_set_session(tls, hello.session) != 1)
        return false;
    if (!applyNames(tls, hello))
        return false;
    bool ok = SSL_connect(tls) == 1;
    ERR_clear_error();
    return ok;
}

std::string TlsClient::alpnSelected() const
{
    const unsigned char* name = nullptr;
    unsigned int size = 0;
    if (tls != nullptr)
        SSL_get0_alpn_selected(tls, &name, &size);
    return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), size);
}

// Produces a ClientHello without a network by letting OpenSSL write into memory. Of the hello's
// settings, just the maximum version, the server name and the ALPN offer are applied.
Bytes clientHelloBytes(const TlsHello& hello)
{
    SSL* client = SSL_new(kit::clientContext());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The connection takes ownership of both BIOs, so SSL_free releases them too. The bytes must
    // therefore be copied out before it runs.
    SSL_set_bio(client, in, out);
    if (hello.maxVersion != 0)
        SSL_set_max_proto_version(client, hello.maxVersion);
    applyNames(client, hello);
    SSL_connect(client); // wants the server's answer: the hello is in `out`
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    Bytes bytes(data, data + size);
    SSL_free(client);
    return bytes;
}

SSL_SESSION* TlsClient::session() const
{
    // Adds a reference that the caller has to release with SSL_SESSION_free. In TLS 1.3 the
    // tickets arrive after the handshake, so a session taken before reading anything may not be
    // resumable.
    return tls != nullptr ? SSL_get1_session(tls) : nullptr;
}

bool TlsClient::resumed() const
{
    return tls != nullptr && SSL_session_reused(tls) == 1;
}

std::uint16_t TlsClient::localPort() const
{
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (socketFd < 0 || ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
        return 0;
    return ntohs(own.sin_port);
}

bool TlsClient::sendAhead(const Bytes& prefix)
{
    // MSG_MORE holds the prefix back until the next write pushes both.
    return socketFd >= 0 && ::send(socketFd, prefix.data(), prefix.size(), MSG_NOSIGNAL | MSG_MORE) ==
                                static_cast<ssize_t>(prefix.size());
}

bool TlsClient::handshakeAfter(const Bytes& prefix)
{
    // The prefix goes out beneath TLS, so the server sees it ahead of the ClientHello, on the same
    // stream.
    return sendAhead(prefix) && handshake();
}

bool TlsClient::sendPartialHello(std::size_t size)
{
    // Let a memory-backed client write its ClientHello, then send a prefix.
    SSL* hello = SSL_new(kit::clientContext());
    SSL_set_mode(hello, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(hello, in, out);
    SSL_connect(hello);
    ERR_clear_error();
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    Bytes prefix;
    // At least one byte is held back, so the hello stays incomplete however large the size: for a
    // 300-byte hello, a size of 1000 sends 299. A size of 0 leaves the prefix empty and the result
    // false.
    if (length > 1)
        prefix.assign(data, data + std::min<long>(static_cast<long>(size), length - 1));
    SSL_free(hello);
    return !prefix.empty() && sendPlain(prefix);
}

bool TlsClient::sendPlain(const Bytes& data)
{
    return kit::sendAll(socketFd, data.data(), data.size());
}

bool TlsClient::plainReadToEnd(Bytes& received)
{
    std::uint8_t chunk[4096];
    for (;;)
    {
        ssize_t got = ::recv(socketFd, chunk, sizeof chunk, 0);
        if (got > 0)
        {
            received.insert(received.end(), chunk, chunk + got);
            continue;
        }
        // Both an orderly end and a reset count as the end; false means that the time limit passed
        // first. What arrived before is in received either way.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool TlsClient::send(const Bytes& data)
{
    // Sending nothing succeeds even without a TLS connection, since SSL_write_ex has no use for an
    // empty buffer.
    bool ok = data.empty() || (tls != nullptr && kit::writeAll(tls, data.data(), data.size()));
    ERR_clear_error();
    return ok;
}

bool TlsClient::sendByteByByte(const Bytes& data, std::chrono::microseconds pause)
{
    for (auto b : data)
    {
        // Each byte becomes a TLS record of its own, and with Nagle's delay switched off it does
        // not wait for the next one.
        if (!send(Bytes{b}))
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

TlsClient::End TlsClient::readOnce(std::uint8_t* data, std::size_t size, std::size_t& got)
{
    got = 0;
    // Cleared so that a value left by an earlier call cannot pass for a time-out below.
    errno = 0;
    if (SSL_read_ex(tls, data, size, &got) == 1)
        return End::data;
    int error = SSL_get_error(tls, 0);
    // Saved at once, because later library calls may change errno.
    int savedErrno = errno;
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN)
        return End::closeNotify;
    // An expired SO_RCVTIMEO makes the read fail with EAGAIN, which OpenSSL can report as
    // WANT_READ. On a non-blocking socket the same result just means that no data is there yet.
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_SYSCALL) &&
        (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
        return End::timeout;
    // Whatever remains counts as closed: a reset, an end of stream without close_notify, or a TLS
    // error.
    return End::closed;
}

TlsClient::End TlsClient::readExact(std::size_t n, Bytes& out)
{
    out.assign(n, 0);
    std::size_t have = 0;
    while (have < n)
    {
        std::size_t got = 0;
        End end = readOnce(out.data() + have, n - have, got);
        if (end != End::data)
        {
            // Keeps just what arrived: if 6 of 10 bytes come before the close, out holds those 6
            // and the result tells why it stopped.
            out.resize(have);
            return end;
        }
        have += got;
    }
    return End::data;
}

std::optional<Bytes> TlsClient::readExact(std::size_t n)
{
    Bytes out;
    if (tls == nullptr || readExact(n, out) != End::data)
        return std::nullopt;
    return out;
}

bool TlsClient::receiveExpect(const Bytes& expected)
{
    Bytes got;
    // Reads no further than the expected length, so anything the server sends after it stays for
    // the next read.
    return tls != nullptr && readExact(expected.size(), got) == End::data && got == expected;
}

TlsClient::End TlsClient::readToEnd(Bytes& out, std::size_t limit)
{
    std::uint8_t chunk[16384];
    // The limit is checked between reads, so out can exceed it by nearly a chunk. Bytes already in
    // out count towards it. End::data here means that the limit was reached, not that the stream
    // ended.
    while (out.size() < limit)
    {
        std::size_t got = 0;
        End end = readOnce(chunk, sizeof chunk, got);
        if (end != End::data)
            return end;
        out.insert(out.end(), chunk, chunk + got);
    }
    return End::data;
}

bool TlsClient::closedWithoutReply()
{
    if (tls == nullptr)
        return false;
    Bytes out;
    // A limit of 1 stops at the first data. A close_notify does not pass: the server must have
    // dropped the connection without one.
    return readToEnd(out, 1) == End::closed && out.empty();
}

bool TlsClient::closedWithoutData(std::chrono::milliseconds wait)
{
    // Accepts a close_notify as well, unlike closedWithoutReply. The new time limit stays on the
    // socket afterwards.
    setTimeout(wait);
    std::uint8_t byte = 0;
    int n = SSL_read(tls, &byte, 1);
    int error = SSL_get_error(tls, n);
    ERR_clear_error();
    // A time-out shows as "would block"; anything else but data is the close.
    return n <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

bool TlsClient::closedPlain(std::chrono::milliseconds wait, bool inOrder)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + wait;
    std::uint8_t byte = 0;
    while (Clock::now() < until)
    {
        pollfd p{socketFd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // At least 1 ms, so the last fraction of a millisecond does not become a busy loop of zero
        // waits.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) != 1)
            continue;
        const ssize_t got = ::recv(socketFd, &byte, 1, MSG_DONTWAIT);
        // A reset is a close too, but not an orderly one, so it fails when inOrder is asked for.
        if (got < 0 && errno == ECONNRESET)
            return !inOrder;
        if (got == 0)
            return true;
        if (got > 0)
            return false;
    }
    return false;
}

// Throws away raw bytes from beneath TLS until the peer ends or the time is up. The records taken
// are lost to OpenSSL, so the TLS stream cannot be read on after this.
void TlsClient::drain(std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + wait;
    std::uint8_t sink[4096];
    while (Clock::now() < until)
    {
        pollfd p{socketFd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1)
            return;
        if (::recv(socketFd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            return;
    }
}

// Sends and receives at the same time over one thread. Writing everything first could deadlock
// with a peer that echoes: both sides would fill their buffers and wait for each other. The result
// is shorter than expectIn after an error or the deadline, and can be longer, since a whole chunk
// is appended.
Bytes TlsClient::exchange(const Bytes& out, std::size_t expectIn, std::chrono::milliseconds timeout)
{
    Bytes in;
    in.reserve(expectIn);
    SSL* s = tls;
    // The old flags are put back at the end, so the blocking readers work again afterwards.
    const int flags = ::fcntl(socketFd, F_GETFL);
    ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    std::uint8_t chunk[16384];
    bool failed = false;
    while ((sent < out.size() || in.size() < expectIn) && !failed &&
           std::chrono::steady_clock::now() < deadline)
    {
        bool progress = false;
        if (sent < out.size())
        {
            std::size_t written = 0;
            // 16384 bytes is the most plaintext one TLS record holds.
            const std::size_t size = std::min<std::size_t>(out.size() - sent, 16384);
            if (SSL_write_ex(s, out.data() + sent, size, &written) == 1)
            {
                sent += written;
                progress = true;
            }
            else
            {
                int e = SSL_get_error(s, 0);
                // WANT_READ and WANT_WRITE only say that the socket is not ready; the same bytes
                // are offered again in the next round.
                failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
        }
        // At most 16 reads, 256 KiB, before the writing side gets another turn.
        for (int reads = 0; reads < 16 && in.size() < expectIn && !failed; ++reads)
        {
            std::size_t got = 0;
            if (SSL_read_ex(s, chunk, sizeof chunk, &got) != 1)
            {
                int e = SSL_get_error(s, 0);
                failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                break;
            }
            in.insert(in.end(), chunk, chunk + got);
            progress = true;
        }
        ERR_clear_error();
        if (!progress)
        {
            // Waits for room to write only while something is left to send. The 50 ms cap lets the
            // loop notice the deadline even if the socket stays quiet.
            pollfd p{socketFd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 50);
        }
    }
    ::fcntl(socketFd, F_SETFL, flags);
    return in;
}

std::string TlsClient::peerCertificateDigest() const
{
    if (tls == nullptr)
        return "";
    X509* certificate = SSL_get1_peer_certificate(tls);
    if (certificate == nullptr)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-256 over the encoded certificate gives 32 bytes, so 64 hex digits. Each byte yields its
    // high half first: 0xA7 becomes "a7".
    X509_digest(certificate, EVP_sha256(), digest, &size);
    X509_free(certificate);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i)
        text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return text;
}

void TlsClient::closeNotifyAndClose()
{
    if (tls != nullptr)
        SSL_shutdown(tls);
    ERR_clear_error();
    close();
}

void TlsClient::close()
{
    // SSL_set_fd does not hand over the descriptor, so both need releasing, TLS first. Resetting
    // the fields makes a second call harmless, such as the destructor's.
    if (tls != nullptr)
    {
        SSL_free(tls);
        tls = nullptr;
    }
    if (socketFd >= 0)
    {
        ::close(socketFd);
        socketFd = -1;
    }
}

void TlsClient::reset()
{
    // The linger option has to be set before the descriptor is closed, as the close is what sends
    // the RST.
    if (socketFd >= 0)
        kit::resetOnClose(socketFd);
    close();
}

void TlsClient::sendCloseNotify()
{
    if (tls != nullptr)
        SSL_shutdown(tls);
    ERR_clear_error();
}

// Sends a FIN beneath TLS, with no close_notify ahead of it. Reading remains possible.
void TlsClient::shutdownWrite()
{
    ::shutdown(socketFd, SHUT_WR);
}

bool TlsClient::requestKeyUpdate()
{
    // Only schedules the update: the message leaves with the next write. It asks the peer to
    // change its keys too, and works just in TLS 1.3, once the handshake is done.
    return tls != nullptr && SSL_key_update(tls, SSL_KEY_UPDATE_REQUESTED) == 1;
}

void TlsClient::setTimeout(std::chrono::milliseconds timeout)
{
    kit::setTimeouts(socketFd, timeout);
}

// From here on readOnce reports End::timeout as soon as nothing is waiting, and send() fails when
// the socket buffer is full.
void TlsClient::setNonBlocking()
{
    ::fcntl(socketFd, F_SETFL, ::fcntl(socketFd, F_GETFL) | O_NONBLOCK);
}
