#include "Client.hpp"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace storm
{
SSL_CTX* clientContext()
{
    static SSL_CTX* context = [] {
        // The kit's settings plus partial writes, which the relay pump needs.
        SSL_CTX* c = kit::newClientContext();
        SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return context;
}

namespace
{
std::atomic<bool> proxyHeaders{false};
std::atomic<std::uint64_t> connections{0};
} // namespace

void sendProxyHeaders(bool on)
{
    proxyHeaders = on;
}

bool sendingProxyHeaders()
{
    return proxyHeaders;
}

Bytes proxyHeaderFor(std::uint64_t n)
{
    const auto port = static_cast<std::uint16_t>(1024 + n % 60000);
    const auto host = static_cast<std::uint8_t>(1 + n % 250);
    const bool v6 = n % 8 == 7;
    if (n % 4 == 3)
    {
        const std::string source = v6 ? "2001:db8::" + std::to_string(host) : "198.51.100." + std::to_string(host);
        const std::string line = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + source + " " +
                                 (v6 ? "2001:db8::1" : "192.0.2.1") + " " + std::to_string(port) + " 8043\r\n";
        return Bytes(line.begin(), line.end());
    }
    Bytes header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21};
    Bytes block;
    if (v6)
    {
        block = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host,
                 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        header.push_back(0x21);
    }
    else
    {
        block = {198, 51, 100, host, 192, 0, 2, 1};
        header.push_back(0x11);
    }
    block.push_back(static_cast<std::uint8_t>(port >> 8));
    block.push_back(static_cast<std::uint8_t>(port & 0xFF));
    block.push_back(0x1F);
    block.push_back(0x6B);
    // A NOOP TLV of n % 64 bytes, as padding balancers add.
    const std::size_t padding = n % 64;
    block.push_back(0x04);
    block.push_back(0x00);
    block.push_back(static_cast<std::uint8_t>(padding));
    block.insert(block.end(), padding, 0x00);
    header.push_back(static_cast<std::uint8_t>(block.size() >> 8));
    header.push_back(static_cast<std::uint8_t>(block.size() & 0xFF));
    header.insert(header.end(), block.begin(), block.end());
    return header;
}

TlsClient::~TlsClient()
{
    if (tls != nullptr)
        SSL_free(tls);
    if (socketFd >= 0)
        close(socketFd);
}

bool TlsClient::connectTcp(const sockaddr_in& proxy, const sockaddr_in* source,
                           std::chrono::milliseconds timeout)
{
    socketFd = kit::connectTcp(proxy, source, timeout);
    if (socketFd < 0)
        return false;
    setTimeout(std::chrono::seconds(20));
    if (proxyHeaders)
    {
        // In the segment of whatever the client sends first, as a balancer's.
        const Bytes header = proxyHeaderFor(connections++);
        return ::send(socketFd, header.data(), header.size(), MSG_NOSIGNAL | MSG_MORE) ==
               static_cast<ssize_t>(header.size());
    }
    return true;
}

bool TlsClient::connectTcpBare(const sockaddr_in& proxy)
{
    socketFd = kit::connectTcp(proxy);
    if (socketFd < 0)
        return false;
    setTimeout(std::chrono::seconds(20));
    return true;
}

bool TlsClient::closedPlain(std::chrono::milliseconds wait)
{
    const auto until = Clock::now() + wait;
    std::uint8_t byte = 0;
    while (Clock::now() < until)
    {
        pollfd p{socketFd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) != 1)
            continue;
        const ssize_t got = recv(socketFd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got > 0)
            return false;
    }
    return false;
}

void TlsClient::setTimeout(std::chrono::milliseconds timeout)
{
    kit::setTimeouts(socketFd, timeout);
}

void TlsClient::setNonBlocking()
{
    fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_NONBLOCK);
}

bool TlsClient::handshake(int maxVersion, const char* groups)
{
    tls = SSL_new(clientContext());
    SSL_set_fd(tls, socketFd);
    if (maxVersion != 0)
        SSL_set_max_proto_version(tls, maxVersion);
    if (groups != nullptr && SSL_set1_groups_list(tls, groups) != 1)
        return false;
    bool ok = SSL_connect(tls) == 1;
    ERR_clear_error();
    return ok;
}

bool TlsClient::sendPartialHello(std::size_t size)
{
    // Let a memory-backed client write its ClientHello, then send a prefix.
    SSL* hello = SSL_new(clientContext());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(hello, in, out);
    SSL_connect(hello);
    ERR_clear_error();
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    Bytes prefix;
    if (length > 1)
        prefix.assign(data, data + std::min<long>(static_cast<long>(size), length - 1));
    SSL_free(hello);
    return !prefix.empty() && sendRaw(prefix);
}

bool TlsClient::sendRaw(const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = ::send(socketFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TlsClient::send(const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        int n = SSL_write(tls, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0)
        {
            ERR_clear_error();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TlsClient::sendByteRecords(const Bytes& bytes, std::chrono::microseconds pause)
{
    for (std::uint8_t b : bytes)
    {
        if (SSL_write(tls, &b, 1) != 1)
        {
            ERR_clear_error();
            return false;
        }
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

bool TlsClient::receive(std::size_t size, Bytes& out)
{
    out.assign(size, 0);
    std::size_t done = 0;
    while (done < size)
    {
        int n = SSL_read(tls, out.data() + done, static_cast<int>(size - done));
        if (n <= 0)
        {
            ERR_clear_error();
            out.resize(done);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TlsClient::receiveExpect(const Bytes& expected)
{
    Bytes got;
    return receive(expected.size(), got) && got == expected;
}

bool TlsClient::closedWithoutReply(std::chrono::milliseconds wait)
{
    setTimeout(wait);
    std::uint8_t byte = 0;
    int n = SSL_read(tls, &byte, 1);
    int error = SSL_get_error(tls, n);
    ERR_clear_error();
    // A time-out shows as "would block"; anything else but data is the close.
    return n <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

void TlsClient::drain(std::chrono::milliseconds wait)
{
    const auto until = Clock::now() + wait;
    std::uint8_t sink[4096];
    while (Clock::now() < until)
    {
        pollfd p{socketFd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1)
            return;
        if (recv(socketFd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            return;
    }
}

void TlsClient::closeNow()
{
    if (tls != nullptr)
    {
        SSL_free(tls);
        tls = nullptr;
    }
    if (socketFd >= 0)
        close(socketFd);
    socketFd = -1;
}

void TlsClient::reset()
{
    if (socketFd >= 0)
        kit::resetOnClose(socketFd);
    closeNow();
}

bool openRelay(TlsClient& client, const sockaddr_in& proxy, const std::string& user,
               const std::string& password, const Bytes& request, bool pipelined, std::string& why,
               const sockaddr_in* source, const RelayStyle& style)
{
    if (!client.connectTcp(proxy, source))
        return why = std::string("connect: ") + std::strerror(errno), false;
    if (!client.handshake(style.maxTlsVersion))
        return why = "TLS handshake", false;
    const Bytes methodReply{0x05, static_cast<std::uint8_t>(style.noAuth ? 0x00 : 0x02)};
    const Bytes login = style.noAuth ? Bytes{} : socks::login(user, password);
    if (pipelined)
    {
        Bytes all = style.greeting;
        all.insert(all.end(), login.begin(), login.end());
        all.insert(all.end(), request.begin(), request.end());
        if (!client.send(all))
            return why = "send dialogue", false;
        if (!client.receiveExpect(methodReply) || (!style.noAuth && !client.receiveExpect({0x01, 0x00})))
            return why = "method or status reply", false;
    }
    else
    {
        if (!client.send(style.greeting) || !client.receiveExpect(methodReply))
            return why = "method reply", false;
        if (!style.noAuth && (!client.send(login) || !client.receiveExpect({0x01, 0x00})))
            return why = "status reply", false;
        if (!client.send(request))
            return why = "send request", false;
    }
    if (!client.receiveExpect(socks::replyTo(request)))
        return why = "connect reply", false;
    return true;
}

Exchange::Exchange(SSL* ssl, std::uint64_t seed, std::uint64_t sendBytes, std::uint64_t receiveBytes)
    : ssl(ssl), pattern(seed), toSend(sendBytes), toReceive(receiveBytes), out(16384)
{
}

bool Exchange::fail(std::string text)
{
    if (why.empty())
        why = std::move(text);
    ERR_clear_error();
    return false;
}

bool Exchange::step()
{
    if (failed())
        return false;
    std::uint8_t in[16384];
    std::uint64_t readBudget = readLimit != 0 ? readLimit : toReceive;
    for (bool progress = true; progress;)
    {
        progress = false;
        blockedOnWrite = false;
        while (received < toReceive && readBudget > 0)
        {
            int n = SSL_read(ssl, in,
                             static_cast<int>(std::min<std::uint64_t>({std::uint64_t{sizeof in}, toReceive - received, readBudget})));
            if (n > 0)
            {
                std::size_t bad = pattern.firstMismatch(received, in, static_cast<std::size_t>(n));
                if (bad != static_cast<std::size_t>(n))
                    return fail("byte " + std::to_string(received + bad) + " differs");
                received += static_cast<std::uint64_t>(n);
                readBudget -= static_cast<std::uint64_t>(n);
                progress = true;
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                break;
            if (e == SSL_ERROR_WANT_WRITE)
            {
                blockedOnWrite = true;
                break;
            }
            return fail("closed after " + std::to_string(received) + " bytes received (TLS error " +
                        std::to_string(e) + ")");
        }
        while (sent < toSend)
        {
            if (keyUpdateInterval != 0 && sent >= nextKeyUpdate)
            {
                nextKeyUpdate = sent + keyUpdateInterval;
                if (sent > 0 && SSL_version(ssl) == TLS1_3_VERSION &&
                    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
                    return fail("key update refused");
            }
            if (outSize == 0)
            {
                outSize = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), toSend - sent));
                pattern.fill(sent, out.data(), outSize);
            }
            int n = SSL_write(ssl, out.data(), static_cast<int>(outSize));
            if (n > 0)
            {
                sent += static_cast<std::uint64_t>(n);
                // A partial write leaves the rest for the next call, moved to the front.
                std::memmove(out.data(), out.data() + n, outSize - static_cast<std::size_t>(n));
                outSize -= static_cast<std::size_t>(n);
                progress = true;
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_WRITE)
            {
                blockedOnWrite = true;
                break;
            }
            if (e == SSL_ERROR_WANT_READ)
                break;
            return fail("write failed after " + std::to_string(sent) + " bytes (TLS error " +
                        std::to_string(e) + ")");
        }
    }
    return true;
}

bool Exchange::runAlone(int fd, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (step() && !done())
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return fail("time-out after " + std::to_string(received) + " bytes received");
        pollfd p{fd, static_cast<short>(POLLIN | (blockedOnWrite ? POLLOUT : 0)), 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return done();
}

ProcessFigures readProcess(int pid)
{
    ProcessFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            f.rssKb = std::stol(line.substr(6));
    if (DIR* dir = opendir((base + "/fd").c_str()))
    {
        f.descriptors = 0;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++f.descriptors;
        closedir(dir);
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos)
    {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        // fields after the name: state is field 3; utime and stime are 14 and 15
        for (int i = 3; i <= 15 && fields >> field; ++i)
        {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15)
                stime = std::stoll(field);
        }
        f.cpuTicks = utime + stime;
    }
    return f;
}

bool processAlive(int pid)
{
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::pair<long, long> sessionCounts(const std::string& traceFile)
{
    std::ifstream in(traceFile);
    long created = 0, destroyed = 0;
    for (std::string line; std::getline(in, line);)
    {
        if (line == "ProxySession Create")
            ++created;
        else if (line == "ProxySession Destroy")
            ++destroyed;
    }
    return {created, destroyed};
}
} // namespace storm
