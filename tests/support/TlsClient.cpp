#include "support/TlsClient.hpp"

#include "support/Sockets.hpp"
#include "support/Subprocess.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
SSL* asSsl(void* p) { return static_cast<SSL*>(p); }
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
    const sockaddr_in source = kit::ipv4Address(from != nullptr ? from : "", 0);
    fd = kit::connectTcp(kit::ipv4Address("127.0.0.1", port), from != nullptr ? &source : nullptr);
    if (fd < 0)
        return;
    kit::setTimeouts(fd, timeout);
    kit::noDelay(fd);
}

TlsClient::~TlsClient()
{
    close();
}

bool TlsClient::handshake(const char* groups)
{
    if (fd < 0)
        return false;
    SSL* s = SSL_new(kit::clientContext());
    ssl = s;
    SSL_set_fd(s, fd);
    if (groups != nullptr &&
        (SSL_set_min_proto_version(s, TLS1_3_VERSION) != 1 || SSL_set1_groups_list(s, groups) != 1))
        return false;
    bool ok = SSL_connect(s) == 1;
    ERR_clear_error();
    return ok;
}

std::uint16_t TlsClient::localPort() const
{
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
        return 0;
    return ntohs(own.sin_port);
}

bool TlsClient::handshakeAfter(const Bytes& prefix)
{
    // MSG_MORE holds the prefix back until the ClientHello's write pushes both.
    if (fd < 0 || ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL | MSG_MORE) !=
                      static_cast<ssize_t>(prefix.size()))
        return false;
    return handshake();
}

bool TlsClient::sendPlain(const Bytes& data)
{
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

bool TlsClient::plainReadToEnd(Bytes& received)
{
    std::uint8_t chunk[4096];
    for (;;)
    {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0)
        {
            received.insert(received.end(), chunk, chunk + got);
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool TlsClient::send(const Bytes& data)
{
    if (data.empty())
        return true;
    std::size_t written = 0;
    bool ok = SSL_write_ex(asSsl(ssl), data.data(), data.size(), &written) == 1 &&
              written == data.size();
    ERR_clear_error();
    return ok;
}

bool TlsClient::sendByteByByte(const Bytes& data)
{
    for (auto b : data)
        if (!send(Bytes{b}))
            return false;
    return true;
}

TlsClient::End TlsClient::readOnce(std::uint8_t* data, std::size_t size, std::size_t& got)
{
    got = 0;
    errno = 0;
    if (SSL_read_ex(asSsl(ssl), data, size, &got) == 1)
        return End::data;
    int error = SSL_get_error(asSsl(ssl), 0);
    int savedErrno = errno;
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN)
        return End::closeNotify;
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_SYSCALL) &&
        (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
        return End::timeout;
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
    if (ssl == nullptr || readExact(n, out) != End::data)
        return std::nullopt;
    return out;
}

TlsClient::End TlsClient::readToEnd(Bytes& out, std::size_t limit)
{
    std::uint8_t chunk[16384];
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
    if (ssl == nullptr)
        return false;
    Bytes out;
    return readToEnd(out, 1) == End::closed && out.empty();
}

Bytes TlsClient::exchange(const Bytes& out, std::size_t expectIn, std::chrono::milliseconds timeout)
{
    Bytes in;
    in.reserve(expectIn);
    SSL* s = asSsl(ssl);
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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
            const std::size_t size = std::min<std::size_t>(out.size() - sent, 16384);
            if (SSL_write_ex(s, out.data() + sent, size, &written) == 1)
            {
                sent += written;
                progress = true;
            }
            else
            {
                int e = SSL_get_error(s, 0);
                failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
        }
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
            pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 50);
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return in;
}

std::string TlsClient::peerCertificateDigest() const
{
    if (ssl == nullptr)
        return "";
    X509* certificate = SSL_get1_peer_certificate(asSsl(ssl));
    if (certificate == nullptr)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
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
    if (ssl != nullptr)
        SSL_shutdown(asSsl(ssl));
    ERR_clear_error();
    close();
}

void TlsClient::close()
{
    if (ssl != nullptr)
    {
        SSL_free(asSsl(ssl));
        ssl = nullptr;
    }
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

void TlsClient::reset()
{
    if (fd >= 0)
        kit::resetOnClose(fd);
    close();
}

void TlsClient::sendCloseNotify()
{
    if (ssl != nullptr)
        SSL_shutdown(asSsl(ssl));
    ERR_clear_error();
}

void TlsClient::shutdownWrite()
{
    ::shutdown(fd, SHUT_WR);
}

bool TlsClient::requestKeyUpdate()
{
    return ssl != nullptr && SSL_key_update(static_cast<SSL*>(ssl), SSL_KEY_UPDATE_REQUESTED) == 1;
}
