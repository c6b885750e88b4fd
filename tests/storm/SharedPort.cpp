/*
 * Provides the servers and client helpers for a proxy port shared with a website. ThreadedServer
 * accepts in one thread and runs the derived serve() in a detached thread per connection, with the
 * set of open descriptors letting stop() end them. WebServer checks the PROXY header before it
 * answers requests, and its stalls and client waits meet on one mutex and condition variable.
 * MemoryTls runs OpenSSL over memory buffers: the constructor produces the hello, the caller sends
 * it, and finish() must succeed before send() and receive() are used. The remaining functions
 * reframe TLS records, read plain sockets against a time limit and record extremes.
 */
#include "SharedPort.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace storm
{
using namespace std::chrono_literals;

// Derived destructors have to call stop() themselves, while their serve() and members still exist;
// after that, this call returns at once.
ThreadedServer::~ThreadedServer()
{
    stop();
}

bool ThreadedServer::listenOn(std::uint16_t port, bool ipv6)
{
    listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = ipv4Address("127.0.0.1", port);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = in6addr_loopback;
    const bool bound = ipv6 ? ::bind(listener, reinterpret_cast<const sockaddr*>(&address6), sizeof address6) == 0
                            : ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (listener < 0 || !bound || ::listen(listener, 1024) != 0)
        return false;
    acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

std::uint16_t ThreadedServer::port() const
{
    sockaddr_in6 at{}; // large enough for either family; the port sits at the same place
    socklen_t size = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin6_port);
}

void ThreadedServer::acceptLoop()
{
    while (!stopping)
    {
        pollfd ready{listener, POLLIN, 0};
        // The 100 ms limit lets the loop notice `stopping` without a connection arriving to wake
        // it.
        if (::poll(&ready, 1, 100) != 1)
            continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++acceptedCount;
        kit::setTimeouts(fd, 30s);
        kit::noDelay(fd);
        std::lock_guard lock(mutex);
        open.insert(fd);
        std::thread([this, fd] {
            serve(fd);
            // Erase and close share one lock, so every descriptor stop() finds in `open` is still
            // this connection's and not a reused number. Notifying under the lock also keeps
            // stop() from seeing the empty set and returning before the call is made.
            std::lock_guard lock(mutex);
            open.erase(fd);
            ::close(fd);
            idle.notify_all();
        }).detach();
    }
}

void ThreadedServer::stop()
{
    // The exchange lets only the first call through and ends acceptLoop() as well.
    if (stopping.exchange(true))
        return;
    // Once the acceptor is joined, nothing can be added to `open`, so the loop below reaches every
    // remaining connection.
    if (acceptor.joinable())
        acceptor.join();
    if (listener >= 0)
        ::close(listener);
    std::unique_lock lock(mutex);
    // Shutdown wakes a thread blocked in recv but leaves the descriptor open; closing it remains
    // the job of the connection's own thread.
    for (int fd : open)
        ::shutdown(fd, SHUT_RDWR);
    idle.wait_for(lock, 10s, [this] { return open.empty(); });
}

namespace
{
/// Reads exactly `size` bytes.
bool readAll(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0)
    {
        // One recv may return only part of the data, so the loop goes on; an end, an error and a
        // time-out all give false.
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}
} // namespace

const std::string& WebServer::answer()
{
    static const std::string text = [] {
        std::string body;
        // Whole lines are added until the body reaches 1400 bytes: ten of 23 bytes and 49 of 24
        // make 1406, which is the Content-Length sent.
        for (int line = 0; body.size() < 1400; ++line)
            body += "storm web page, line " + std::to_string(line) + "\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }();
    return text;
}

WebServer::~WebServer()
{
    {
        std::lock_guard lock(mutex);
        // A stalled thread waits on `changed`, not on its socket, so the shutdown in stop() would
        // not wake it. The lock is released before stop(), because serve() needs it to finish.
        released.insert(~0ull); // every stall ends
    }
    changed.notify_all();
    stop();
}

void WebServer::release(std::uint64_t id)
{
    {
        std::lock_guard lock(mutex);
        // The ID stays in the set until a stall takes it, so a release that comes before the stall
        // is not lost.
        released.insert(id);
    }
    changed.notify_all();
}

bool WebServer::waitForClient(std::uint16_t port, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return clients.count(port) != 0; });
}

void WebServer::stall(std::uint64_t id)
{
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return released.count(id) != 0 || released.count(~0ull) != 0; });
    // Removes only its own ID; the all-ones value stays, so that every other stall ends too.
    released.erase(id);
}

void WebServer::serve(int fd)
{
    // The header: signature, version 2 PROXY, TCP over IPv4, 12 bytes of
    // addresses (and any TLV after them).
    std::uint8_t head[16];
    if (!readAll(fd, head, sizeof head))
        return (void)++badHeaders;
    const std::uint8_t signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    // Big-endian length of what follows the 16 bytes: 00 0C gives 12, the two IPv4 addresses and
    // two ports.
    const std::size_t length = static_cast<std::size_t>(head[14]) << 8 | head[15];
    std::vector<std::uint8_t> block(length);
    // The length test protects the fixed offsets read below. Reading the whole block also consumes
    // any TLV, so the next byte on the socket is the client's first.
    if (std::memcmp(head, signature, sizeof signature) != 0 || head[12] != 0x21 || head[13] != 0x11 ||
        length < 12 || !readAll(fd, block.data(), length))
        return (void)++badHeaders;
    // Network byte order: C3 50 gives port 50000.
    const std::uint16_t clientPort = static_cast<std::uint16_t>(block[8] << 8 | block[9]);
    const std::uint16_t serverPort = static_cast<std::uint16_t>(block[10] << 8 | block[11]);
    const std::uint8_t loopbackOne[4] = {127, 0, 0, 1};
    if (std::memcmp(block.data(), loopbackOne, 4) != 0 || std::memcmp(block.data() + 4, loopbackOne, 4) != 0 ||
        serverPort != proxyPort || clientPort == 0)
        return (void)++badHeaders;
    {
        std::lock_guard lock(mutex);
        clients.insert(clientPort);
    }
    changed.notify_all();
    // Takes the port out of `clients` on every return path below.
    struct Gone
    {
        WebServer& web;
        std::uint16_t port;
        ~Gone()
        {
            std::lock_guard lock(web.mutex);
            // Erasing by iterator removes one entry; erasing by value would also remove those of
            // other connections naming the same port.
            web.clients.erase(web.clients.find(port));
        }
    } gone{*this, clientPort};

    std::string pending;
    char chunk[4096];
    bool firstByte = true;
    for (;;)
    {
        // A request head must start as one: anything else is dropped until
        // the proxy closes.
        const auto notRequest = [&] {
            // Compares only as much as has arrived: "GE" is still a possible request and waits for
            // more, while a first byte of 05 fails at once.
            const std::size_t n = std::min<std::size_t>(pending.size(), 5);
            return pending.compare(0, n, "GET /", n) != 0 || pending.size() > 8192;
        };
        std::size_t end;
        for (;;)
        {
            if (notRequest())
            {
                ++notHttp;
                while (::recv(fd, chunk, sizeof chunk, 0) > 0)
                {
                }
                return;
            }
            if ((end = pending.find("\r\n\r\n")) != std::string::npos)
                break;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            if (firstByte && chunk[0] == 0x05)
                ++socksSeen;
            firstByte = false;
            pending.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string line = pending.substr(0, pending.find("\r\n"));
        // Bytes after the blank line stay in `pending`, so a pipelined request is handled in the
        // next round.
        pending.erase(0, end + 4);
        // The search starts after "GET /": in "GET /hello/50000 HTTP/1.1" the space is at 16, and
        // 12 characters from 4 give "/hello/50000".
        const auto space = line.find(' ', 5);
        const std::string path = line.substr(4, space == std::string::npos ? std::string::npos : space - 4);
        if (path.rfind("/stall/", 0) == 0)
        {
            ++stalled;
            // Skips the seven characters of "/stall/". The socket is not read during the wait, so
            // the sender's data backs up.
            stall(std::strtoull(path.c_str() + 7, nullptr, 10));
            return; // the close resets: its unread bytes are dropped
        }
        std::string reply;
        if (path == "/hello/" + std::to_string(clientPort))
        {
            ++answered;
            reply = answer();
        }
        else
        {
            ++wrongClient;
            reply = "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\n\r\n";
        }
        if (!kit::sendAll(fd, reply.data(), reply.size()))
            return;
    }
}

PlainEcho::~PlainEcho()
{
    stop();
}

void PlainEcho::serve(int fd)
{
    std::uint8_t chunk[16384];
    for (;;)
    {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0 || !kit::sendAll(fd, chunk, static_cast<std::size_t>(got)))
            return;
    }
}

namespace
{
/// An extension no server knows, of this thread's next hello's padding size.
thread_local std::size_t paddingSize = 0;
constexpr unsigned int paddingExtension = 0x5354;

// OpenSSL calls this while it builds a ClientHello; returning 0 leaves the extension out. The
// zeros are static, so no free callback is needed.
int addPadding(SSL*, unsigned int, unsigned int, const unsigned char** out, std::size_t* outSize, X509*,
               std::size_t, int*, void*)
{
    static const std::vector<unsigned char> zeros(65535, 0);
    if (paddingSize == 0)
        return 0;
    *out = zeros.data();
    *outSize = std::min(paddingSize, zeros.size());
    return 1;
}

SSL_CTX* paddingContext()
{
    // Built once and shared by all sessions; the size differs per session, so it travels through
    // the thread-local `paddingSize` instead.
    static SSL_CTX* context = [] {
        SSL_CTX* c = kit::newClientContext();
        SSL_CTX_add_custom_ext(c, paddingExtension, SSL_EXT_CLIENT_HELLO, addPadding, nullptr, nullptr, nullptr,
                               nullptr);
        return c;
    }();
    return context;
}
} // namespace

MemoryTls::MemoryTls(const std::string& serverName, std::size_t padding)
{
    ssl = SSL_new(paddingContext());
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // The SSL object now owns both BIOs, and SSL_free() releases them with it.
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    // Set only around the call that builds the hello, which runs the callback on this same thread.
    paddingSize = padding;
    SSL_connect(ssl); // wants the server's answer: the hello is in `out`
    paddingSize = 0;
    ERR_clear_error();
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the hello is copied before the reset. Emptying
    // the BIO keeps flush() from sending the hello a second time.
    const long size = BIO_get_mem_data(out, &data);
    first.assign(data, data + size);
    (void)BIO_reset(out);
}

MemoryTls::~MemoryTls()
{
    SSL_free(ssl);
}

bool MemoryTls::flush(int fd)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0 && !kit::sendAll(fd, data, static_cast<std::size_t>(size)))
        return false;
    (void)BIO_reset(out);
    return true;
}

bool MemoryTls::pull(int fd)
{
    std::uint8_t chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    return got > 0 && BIO_write(in, chunk, static_cast<int>(got)) == got;
}

bool MemoryTls::finish(int fd)
{
    for (int turn = 0; turn < 1000; ++turn)
    {
        const int done = SSL_do_handshake(ssl);
        // Asked before anything else touches OpenSSL, since the result depends on the last call
        // and on the thread's error queue.
        const int error = SSL_get_error(ssl, done);
        ERR_clear_error();
        // Flushes before looking at the result: the step that completes the handshake can also
        // leave the client's last message in `out`, and a failed one its alert.
        if (!flush(fd))
            return false;
        if (done == 1)
            return true;
        if (error != SSL_ERROR_WANT_READ || !pull(fd))
            return false;
    }
    return false;
}

bool MemoryTls::send(int fd, const Bytes& data)
{
    // An empty write is skipped, as SSL_write() does not define a length of 0. The memory BIO
    // grows as needed, so a write is taken whole.
    if (!data.empty() && SSL_write(ssl, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
        return ERR_clear_error(), false;
    return flush(fd);
}

bool MemoryTls::receive(int fd, std::size_t size, Bytes& got)
{
    got.clear();
    std::uint8_t chunk[16384];
    while (got.size() < size)
    {
        // Asks for no more than is missing; further decrypted bytes stay in the session for the
        // next call.
        const int n = SSL_read(ssl, chunk, static_cast<int>(std::min(sizeof chunk, size - got.size())));
        if (n > 0)
        {
            got.insert(got.end(), chunk, chunk + n);
            continue;
        }
        const int error = SSL_get_error(ssl, n);
        ERR_clear_error();
        // Reading can itself produce output, such as the answer to a key update, which has to go
        // out before waiting for more input.
        if (!flush(fd) || error != SSL_ERROR_WANT_READ || !pull(fd))
            return false;
    }
    return true;
}

Bytes reframed(const Bytes& records, std::size_t size)
{
    // The handshake bytes the records carry, records of `size` again.
    Bytes message;
    // Strips each 5-byte record header and joins the payloads; a record cut short gives only the
    // bytes it has.
    for (std::size_t at = 0; at + 5 <= records.size();)
    {
        const std::size_t length = static_cast<std::size_t>(records[at + 3]) << 8 | records[at + 4];
        message.insert(message.end(), records.begin() + static_cast<std::ptrdiff_t>(at + 5),
                       records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), at + 5 + length)));
        at += 5 + length;
    }
    Bytes framed;
    // `size` must be above 0 for the loop to advance, and at most 65535 to fit the length field. A
    // 517-byte message at size 200 becomes records of 200, 200 and 117.
    for (std::size_t at = 0; at < message.size(); at += size)
    {
        const std::size_t n = std::min(size, message.size() - at);
        framed.insert(framed.end(), {0x16, 0x03, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        framed.insert(framed.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                      message.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return framed;
}

PlainEnd plainWait(int fd, std::chrono::milliseconds wait, Bytes* got)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
        return PlainEnd::timeout;
    std::uint8_t chunk[4096];
    // Does not block even if the readiness turns out to be false; that case counts as a time-out,
    // not as a close.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0)
    {
        if (got != nullptr)
            got->assign(chunk, chunk + n);
        return PlainEnd::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return PlainEnd::timeout;
    return PlainEnd::closed;
}

bool plainReceive(int fd, std::size_t size, Bytes& out, std::chrono::milliseconds wait)
{
    out.clear();
    // One deadline for the whole transfer, so a peer sending a byte at a time cannot extend it.
    const auto until = Clock::now() + wait;
    std::uint8_t chunk[16384];
    while (out.size() < size)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        // Never reads past `size`, so later bytes stay in the socket for the next reader.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - out.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (n > 0)
            out.insert(out.end(), chunk, chunk + n);
    }
    return true;
}

void SharedPort::noteStall(std::uint64_t taken, long rssKb)
{
    // Lowers the minimum without a lock. A failed exchange reloads `least`: with 900 stored and
    // 700 taken, another thread's 600 makes the test false and ends the loop. The two maxima below
    // work the same way.
    for (auto least = leastTaken.load(); taken < least && !leastTaken.compare_exchange_weak(least, taken);)
    {
    }
    for (auto most = mostTaken.load(); taken > most && !mostTaken.compare_exchange_weak(most, taken);)
    {
    }
    for (auto peak = peakRssKb.load(); rssKb > peak && !peakRssKb.compare_exchange_weak(peak, rssKb);)
    {
    }
}
} // namespace storm
