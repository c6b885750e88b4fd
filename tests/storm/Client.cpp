/*
 * Opens client connections to the proxy, takes them through TLS and SOCKS5, pumps checked data
 * over them and reads the proxy's state from /proc and its trace file. A relay starts with the TCP
 * connection, which may queue a PROXY header, then the handshake, then the SOCKS5 dialogue; an
 * Exchange can then run over its SSL object. Certificates reach the handshake through a callback
 * on the shared client context, which looks first at a per-thread override and then at the common
 * identity. The header switch and the common identity have to be set before clients start.
 */
#include "Client.hpp"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace storm
{
namespace
{
// Atomic because client threads read the switch and number their connections at the same time.
std::atomic<bool> proxyHeaders{false};
std::atomic<std::uint64_t> connections{0};
// No lock guards this, so it must not be replaced while a handshake may be reading it.
Identity everyone;
/// What the client handshaking on this thread presents instead.
thread_local const Identity* instead = nullptr;

/// The TLS library asks when the server wants a certificate.
int chooseCertificate(SSL* ssl, void*)
{
    // The callback runs on the thread that drives the handshake, so the thread-local pointer set
    // by handshakeAs is the right one here.
    const Identity& identity = instead != nullptr ? *instead : everyone;
    if (!identity.certificate)
        return 1; // none, or what the client's hello named
    // The final 1 lets this replace a certificate already set on the connection. A result of 0
    // makes the handshake fail.
    return SSL_use_cert_and_key(ssl, identity.certificate.get(), identity.key.get(), identity.chain.get(), 1);
}

/// Once, before the first client that needs it: every client's context.
void chooseCertificates()
{
    // The context is shared by all clients, so the callback is installed once even if several
    // threads arrive together; the others wait until it is in place.
    static std::once_flag once;
    std::call_once(once, [] { SSL_CTX_set_cert_cb(kit::clientContext(), chooseCertificate, nullptr); });
}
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

Identity readIdentity(const std::string& chainFile, const std::string& keyFile)
{
    auto failed = [](const std::string& file) { return std::runtime_error("cannot read " + file); };
    Identity identity;
    const std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_file(chainFile.c_str(), "r"), BIO_free);
    if (!chain)
        throw failed(chainFile);
    identity.certificate.reset(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr), X509_free);
    // The chain owns its certificates: its deleter frees each of them together with the stack, so
    // the loop below hands over every pointer it pushes.
    identity.chain.reset(sk_X509_new_null(), [](STACK_OF(X509)* c) { sk_X509_pop_free(c, X509_free); });
    // The reader returns null at the end of the file, which ends the loop and leaves an error in
    // the thread's queue.
    while (X509* next = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
        sk_X509_push(identity.chain.get(), next);
    const std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
    if (key)
        identity.key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // SSL_get_error looks at this queue, so an entry left here could make a later TLS call on the
    // same thread look failed. The checks that throw come after it for that reason.
    ERR_clear_error(); // the end of the chain's file
    if (!identity.certificate)
        throw failed(chainFile);
    if (!identity.key)
        throw failed(keyFile);
    return identity;
}

Identity withChainOf(Identity identity, const std::shared_ptr<X509>& extra, int copies)
{
    // A new stack with its own reference to each certificate, so the chain that other copies of
    // this identity share stays as it was.
    std::shared_ptr<STACK_OF(X509)> chain(X509_chain_up_ref(identity.chain.get()),
                                          [](STACK_OF(X509)* c) { sk_X509_pop_free(c, X509_free); });
    // Every push needs a reference of its own, because the deleter releases one per entry. Three
    // copies are three entries for the same certificate and three more references to it.
    for (int i = 0; i < copies; ++i)
        if (X509_up_ref(extra.get()) == 1)
            sk_X509_push(chain.get(), extra.get());
    identity.chain = std::move(chain);
    return identity;
}

void presentCertificate(Identity identity)
{
    everyone = std::move(identity);
    chooseCertificates();
}

bool handshakeAs(TlsClient& client, const Identity& identity, const TlsHello& hello)
{
    chooseCertificates();
    // Points at the caller's object, which is needed only during the handshake. Clearing it
    // afterwards returns this thread to the common identity; other threads are not affected at any
    // time.
    instead = &identity;
    const bool done = client.handshake(hello);
    instead = nullptr;
    return done;
}

bool connectTcp(TlsClient& client, const sockaddr_in& proxy, const sockaddr_in* source)
{
    // The header is only queued here, and the counter moves only while headers are on, so the
    // first connection with a header is number 0.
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
    // Each failure stores the step that failed in why, and the comma operator then makes the
    // returned value false. errno is read before any other call can change it.
    if (!connectTcp(client, proxy, source))
        return why = std::string("connect: ") + std::strerror(errno), false;
    if (!client.handshake({.maxVersion = style.maxTlsVersion}))
        return why = "TLS handshake", false;
    // The server answers with the method it chose: 05 00 for no login, 05 02 for user and
    // password.
    const Bytes methodReply{0x05, static_cast<std::uint8_t>(style.noAuth ? 0x00 : 0x02)};
    const Bytes login = style.noAuth ? Bytes{} : socks::login(user, password);
    if (pipelined)
    {
        // The whole dialogue goes out before any reply is read. The replies still come in protocol
        // order, so they are checked in the same order as in the step-by-step branch.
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
    // Both branches leave this last reply unread. Taking it here means the next byte received
    // belongs to the relayed data.
    if (!client.receiveExpect(socks::replyTo(request)))
        return why = "connect reply", false;
    return true;
}

// 16384 bytes is the most plaintext one TLS record can carry, so a full buffer fits in one record.
Exchange::Exchange(SSL* ssl, std::uint64_t seed, std::uint64_t sendBytes, std::uint64_t receiveBytes)
    : ssl(ssl), pattern(seed), toSend(sendBytes), toReceive(receiveBytes), out(16384)
{
}

// Keeps the first reason, since later failures tend to follow from it. The error queue belongs to
// the thread, so it is emptied before another connection on that thread makes a TLS call.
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
    // The budget covers the whole step, not one pass of the loop below. With a limit of 1000, the
    // first pass reads up to 1000 bytes and later passes only write. Without a limit, toReceive is
    // a bound that never cuts a read short.
    std::uint64_t readBudget = readLimit != 0 ? readLimit : toReceive;
    // Reading and writing alternate until a pass moves nothing in either direction. Data may
    // arrive while the writes are under way, so one pass would not be enough.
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
                // The pattern is checked by absolute position. With 32768 bytes already received,
                // a mismatch at index 5 is reported as byte 32773.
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
            // A read can need to write, for instance when TLS has a message of its own to send.
            // The caller then has to wait for the socket to become writable.
            if (e == SSL_ERROR_WANT_WRITE)
            {
                blockedOnWrite = true;
                break;
            }
            // A close by the peer also ends up here, because the loop is entered only while bytes
            // are still expected.
            return fail("closed after " + std::to_string(received) + " bytes received (TLS error " +
                        std::to_string(e) + ")");
        }
        while (sent < toSend)
        {
            // The threshold moves on before the request, so retrying a blocked write at the same
            // position does not ask again. With an interval of 100000 and full writes of 16384,
            // nothing is asked at 0, the first update comes at 114688 and the next threshold is
            // 214688.
            if (keyUpdateInterval != 0 && sent >= nextKeyUpdate)
            {
                nextKeyUpdate = sent + keyUpdateInterval;
                if (sent > 0 && SSL_version(ssl) == TLS1_3_VERSION &&
                    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
                    return fail("key update refused");
            }
            // Refilled only when empty: after a blocked write, OpenSSL expects the retry to offer
            // the same bytes.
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
    // Completion is tested before the clock, so an exchange that finishes in its last step
    // succeeds even if the time has just run out.
    while (step() && !done())
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return fail("time-out after " + std::to_string(received) + " bytes received");
        // POLLOUT is asked for only when a write is blocked. A socket is writable most of the
        // time, so asking always would make poll return at once and the loop spin.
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
    // The number is followed by a unit, as in "VmRSS:    5120 kB". stol skips the blanks and stops
    // at the unit, giving 5120.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            f.rssKb = std::stol(line.substr(6));
    if (DIR* dir = opendir((base + "/fd").c_str()))
    {
        // Counting starts from 0 only once the directory is open, so -1 still means that it could
        // not be read.
        f.descriptors = 0;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++f.descriptors;
        closedir(dir);
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last closing one.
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
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie
    // still passes, so the state letter after the name is checked too, and Z counts as not alive.
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::pair<long, long> sessionCounts(const std::string& traceFile)
{
    // Reads the file from the start on each call, and a file that cannot be opened gives 0 and 0.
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

std::map<std::string, long> linesAfter(const std::string& traceFile, const std::string& prefix)
{
    std::ifstream in(traceFile);
    std::map<std::string, long> counts;
    // With the prefix "ProxySession ", the line "ProxySession Create" is counted under "Create". A
    // line equal to the prefix is counted under the empty string.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            ++counts[line.substr(prefix.size())];
    return counts;
}
} // namespace storm
