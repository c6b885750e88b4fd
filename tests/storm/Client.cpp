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
        return v6 ? proxyheader::v1("TCP6", "2001:db8::" + std::to_string(host), "2001:db8::1", port, 8043)
                  : proxyheader::v1("TCP4", "198.51.100." + std::to_string(host), "192.0.2.1", port, 8043);
    const Bytes block =
        v6 ? proxyheader::ipv6Block({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host},
                                    {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port, 8043)
           : proxyheader::ipv4Block({198, 51, 100, host}, {192, 0, 2, 1}, port, 8043);
    // A NOOP TLV of n % 64 bytes, as padding balancers add.
    return proxyheader::v2(proxyheader::proxy, v6 ? proxyheader::tcp6 : proxyheader::tcp4, block,
                           proxyheader::tlv(proxyheader::noop, Bytes(n % 64, 0x00)));
}

bool connectTcp(TlsClient& client, const sockaddr_in& proxy, const sockaddr_in* source)
{
    if (!connectTcpBare(client, proxy, source))
        return false;
    // In the segment of whatever the client sends first, as a balancer's.
    return !proxyHeaders || client.sendAhead(proxyHeaderFor(connections++));
}

bool connectTcpBare(TlsClient& client, const sockaddr_in& proxy, const sockaddr_in* source)
{
    if (!client.connectTcp(proxy, source))
        return false;
    client.setTimeout(std::chrono::seconds(20));
    return true;
}

bool openRelay(TlsClient& client, const sockaddr_in& proxy, const std::string& user,
               const std::string& password, const Bytes& request, bool pipelined, std::string& why,
               const sockaddr_in* source, const RelayStyle& style)
{
    if (!connectTcp(client, proxy, source))
        return why = std::string("connect: ") + std::strerror(errno), false;
    if (!client.handshake({.maxVersion = style.maxTlsVersion}))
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
