// tlsocks_udp_load: datagrams through a SOCKS5 server's UDP ASSOCIATE.
//
// Each of --associations threads opens a control connection to the SOCKS5
// port on loopback (in clear; with --tls, TLS as tlsocks itself takes it),
// greets it (05 01 00, or with --user 05 01 02 and the RFC 1929 login),
// sends UDP ASSOCIATE naming its own UDP socket on 127.0.0.1, and then, for
// --duration seconds, keeps --window datagrams in flight through the relay
// port the reply named: each one RFC 1928's header (to an echo server of
// this program's own on 127.0.0.1) and --size bytes of payload carrying its
// sequence number. Every answer that comes back lets another go. A datagram
// not answered within --timeout-ms is counted lost and its place in the
// window is given to a new one. After the time is up nothing more is sent,
// and what is still in flight has one more timeout to come back.
//
// It prints one line
//   RESULT associations=C window=N size=B seconds=S sent=X echoed=E lost=L
//          failures=F rate=R loss_pct=P p50_ms=A p99_ms=B load_cpu_ms=U
// where rate counts the answers that arrived within the time (round trips
// a second), loss_pct is lost / sent, p50/p99 are round-trip times, and
// load_cpu_ms is this program's own CPU time (senders and echo server).
// failures counts associations that could not be set up.

#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"
#include "support/TlsClient.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Options
{
    std::uint16_t port = 0;
    int associations = 4;
    int window = 32;
    std::size_t size = 512;
    double duration = 10;
    int timeoutMs = 500;
    bool tls = false;
    std::string user;
    std::string password;
};

[[noreturn]] void fail(const char* text)
{
    std::fprintf(stderr, "tlsocks_udp_load: %s\n", text);
    std::exit(2);
}

/// Datagrams moved by one sendmmsg or recvmmsg at most.
constexpr int batch = 64;
/// RFC 1928's UDP header with an IPv4 address: RSV RSV FRAG ATYP ADDR PORT.
constexpr std::size_t headerSize = 10;

/// A UDP socket on 127.0.0.1 with room for a burst in both directions.
int openUdp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    const int room = 4 << 20;
    // As root the system's ceiling does not apply; otherwise it caps the size.
    for (const int option : {SO_RCVBUF, SO_SNDBUF})
        if (::setsockopt(fd, SOL_SOCKET, option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &room,
                         sizeof room) != 0)
            ::setsockopt(fd, SOL_SOCKET, option, &room, sizeof room);
    const sockaddr_in at = kit::ipv4Address("127.0.0.1", 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd)
{
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
}

/// Sends every datagram back where it came from, until stopped.
class EchoServer
{
public:
    EchoServer() : fd(openUdp())
    {
        if (fd < 0)
            fail("cannot open the echo server's socket");
        worker = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        stopping = true;
        worker.join();
        ::close(fd);
    }
    std::uint16_t port() const { return portOf(fd); }

private:
    void run()
    {
        std::vector<std::uint8_t> space(batch * 65536);
        std::array<mmsghdr, batch> messages{};
        std::array<iovec, batch> parts{};
        std::array<sockaddr_in, batch> senders{};
        // Polls a tenth of a second at a time, so that stopping is quick.
        while (!stopping)
        {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            for (int i = 0; i < batch; ++i)
            {
                parts[i] = {space.data() + i * 65536, 65536};
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                continue;
            for (int i = 0; i < got; ++i)
                parts[i].iov_len = messages[i].msg_len;
            // A datagram the sender has no room for is lost, as on a network.
            for (int sent = 0; sent < got;)
            {
                const int n = ::sendmmsg(fd, messages.data() + sent, got - sent, MSG_DONTWAIT);
                sent += n > 0 ? n : 1;
            }
        }
    }

    int fd;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

/// The control connection, in clear or in TLS: it only has to carry the
/// dialogue and then stay open, since the association lasts as long as it.
class Control
{
public:
    bool open(const Options& o)
    {
        if (o.tls)
        {
            tls = std::make_unique<TlsClient>(o.port, std::chrono::seconds(10));
            return tls->connected() && tls->handshake();
        }
        fd = kit::connectTcp(kit::ipv4Address("127.0.0.1", o.port));
        if (fd < 0)
            return false;
        kit::setTimeouts(fd, std::chrono::seconds(10));
        kit::noDelay(fd);
        return true;
    }
    ~Control()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const socks5client::Bytes& data)
    {
        return tls ? tls->send(data) : kit::sendAll(fd, data.data(), data.size());
    }
    bool read(std::uint8_t* out, std::size_t size)
    {
        if (tls)
        {
            Bytes got;
            if (tls->readExact(size, got) != TlsClient::End::data)
                return false;
            std::copy(got.begin(), got.end(), out);
            return true;
        }
        for (std::size_t done = 0; done < size;)
        {
            const ssize_t n = ::recv(fd, out + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd = -1;
    std::unique_ptr<TlsClient> tls;
};

/// The greeting, the login and UDP ASSOCIATE naming the UDP socket's port;
/// the relay port the reply names (127.0.0.1 when it names no address), or
/// nothing when a step fails.
bool associate(Control& control, const Options& o, std::uint16_t udpPort, sockaddr_in& relay)
{
    std::uint8_t in[262];
    if (o.user.empty())
    {
        if (!control.send(socks5client::greeting(0x00)) || !control.read(in, 2) || in[1] != 0x00)
            return false;
    }
    else if (!control.send(socks5client::greeting(0x02)) || !control.read(in, 2) || in[1] != 0x02 ||
             !control.send(socks5client::login(o.user, o.password)) || !control.read(in, 2) || in[1] != 0x00)
        return false;
    if (!control.send(socks5client::udpAssociateIpv4({127, 0, 0, 1}, udpPort)) || !control.read(in, 4) ||
        in[1] != 0x00)
        return false;
    // Only an IPv4 relay address is of use to an IPv4 socket.
    if (in[3] != 0x01 || !control.read(in, 6))
        return false;
    relay = {};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, in, 4);
    std::memcpy(&relay.sin_port, in + 4, 2);
    if (relay.sin_addr.s_addr == htonl(INADDR_ANY))
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

struct Tally
{
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
    std::uint64_t echoedInTime = 0;
    std::uint64_t lost = 0;
    std::vector<float> roundTripsMs;
};

/// One association's datagrams, until the time is up and then until what
/// is in flight has come back or timed out.
class Association
{
public:
    Association(const Options& o, int fd, std::uint16_t echoPort) : o(o), fd(fd)
    {
        const socks5client::Bytes header = socks5client::datagramHeaderIpv4({127, 0, 0, 1}, echoPort);
        for (auto& datagram : out)
        {
            datagram.assign(headerSize + o.size, 'x');
            std::copy(header.begin(), header.end(), datagram.begin());
        }
        in.resize(batch * (headerSize + o.size + 1));
    }

    void run(Clock::time_point end)
    {
        const auto timeout = std::chrono::milliseconds(o.timeoutMs);
        const auto last = end + timeout;
        for (auto now = Clock::now(); now < last; now = Clock::now())
        {
            const bool sending = now < end;
            if (sending)
                fill(now);
            else if (inFlight.empty())
                break;
            // Wake for an answer, the oldest datagram's timeout or the end.
            auto wake = sending ? end : last;
            if (!order.empty())
                wake = std::min(wake, order.front().second + timeout);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::clamp<long long>(wait, 0, 100))) > 0)
                receive(end);
            expire(Clock::now() - timeout);
        }
        tally.lost += inFlight.size();
    }

    Tally tally;

private:
    /// Tops the window up, a batch at a time.
    void fill(Clock::time_point now)
    {
        while (inFlight.size() < static_cast<std::size_t>(o.window))
        {
            const int count = std::min<int>(batch, o.window - static_cast<int>(inFlight.size()));
            std::array<mmsghdr, batch> messages{};
            std::array<iovec, batch> parts{};
            for (int i = 0; i < count; ++i)
            {
                const std::uint64_t sequence = next + static_cast<std::uint64_t>(i);
                std::memcpy(out[i].data() + headerSize, &sequence, sizeof sequence);
                parts[i] = {out[i].data(), out[i].size()};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd, messages.data(), count, MSG_DONTWAIT);
            if (sent <= 0)
                return; // The socket is full (or the relay refused): poll first.
            for (int i = 0; i < sent; ++i, ++next)
            {
                inFlight.emplace(next, now);
                order.emplace_back(next, now);
            }
            tally.sent += static_cast<std::uint64_t>(sent);
        }
    }

    /// Takes every answer waiting, a batch at a time (a bounded number of
    /// batches, so that sending gets its turn).
    void receive(Clock::time_point end)
    {
        const std::size_t room = headerSize + o.size + 1;
        for (int round = 0; round < 16; ++round)
        {
            std::array<mmsghdr, batch> messages{};
            std::array<iovec, batch> parts{};
            for (int i = 0; i < batch; ++i)
            {
                parts[i] = {in.data() + static_cast<std::size_t>(i) * room, room};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                return;
            const auto now = Clock::now();
            for (int i = 0; i < got; ++i)
            {
                const std::uint8_t* datagram = in.data() + static_cast<std::size_t>(i) * room;
                // Our own datagram, as it went, with the echo server named.
                if (messages[i].msg_len != headerSize + o.size || datagram[3] != 0x01 ||
                    std::memcmp(datagram + 4, out[0].data() + 4, 6) != 0)
                    continue;
                std::uint64_t sequence = 0;
                std::memcpy(&sequence, datagram + headerSize, sizeof sequence);
                const auto found = inFlight.find(sequence);
                if (found == inFlight.end())
                    continue; // Counted lost already, or not ours.
                tally.roundTripsMs.push_back(std::chrono::duration<float, std::milli>(now - found->second).count());
                ++tally.echoed;
                if (now < end)
                    ++tally.echoedInTime;
                inFlight.erase(found);
            }
            if (got < batch)
                return;
        }
    }

    /// Counts as lost what was sent before `before` and has not come back.
    void expire(Clock::time_point before)
    {
        while (!order.empty())
        {
            const auto [sequence, sentAt] = order.front();
            const auto found = inFlight.find(sequence);
            if (found != inFlight.end())
            {
                if (sentAt >= before)
                    return;
                inFlight.erase(found);
                ++tally.lost;
            }
            order.pop_front();
        }
    }

    const Options& o;
    int fd;
    std::uint64_t next = 0;
    std::array<std::vector<std::uint8_t>, batch> out;
    std::vector<std::uint8_t> in;
    std::unordered_map<std::uint64_t, Clock::time_point> inFlight;
    /// What was sent, oldest first; answered ones leave when they reach the front.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> order;
};

double cpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},       {"associations", required_argument, nullptr, 'c'},
        {"window", required_argument, nullptr, 'w'},     {"size", required_argument, nullptr, 's'},
        {"duration", required_argument, nullptr, 'd'},   {"timeout-ms", required_argument, nullptr, 't'},
        {"tls", no_argument, nullptr, 'T'},              {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'P'},   {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;)
    {
        switch (c)
        {
        case 'p': o.port = static_cast<std::uint16_t>(std::atoi(optarg)); break;
        case 'c': o.associations = std::clamp(std::atoi(optarg), 1, 256); break;
        case 'w': o.window = std::clamp(std::atoi(optarg), 1, 4096); break;
        case 's': o.size = static_cast<std::size_t>(std::clamp(std::atoi(optarg), 8, 8192)); break;
        case 'd': o.duration = std::clamp(std::atof(optarg), 0.1, 3600.0); break;
        case 't': o.timeoutMs = std::clamp(std::atoi(optarg), 10, 60000); break;
        case 'T': o.tls = true; break;
        case 'u': o.user = optarg; break;
        case 'P': o.password = optarg; break;
        default:
            fail("usage: tlsocks_udp_load --port PORT [--associations C] [--window N] [--size BYTES] "
                 "[--duration S] [--timeout-ms MS] [--tls] [--user NAME --password TEXT]");
        }
    }
    if (o.port == 0)
        fail("--port is required");

    EchoServer echo;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex mutex;
    Tally total;
    // Every association is set up before the clock starts.
    std::vector<std::thread> threads;
    for (int a = 0; a < o.associations; ++a)
        threads.emplace_back([&] {
            Control control;
            const int fd = openUdp();
            sockaddr_in relay{};
            const bool good = fd >= 0 && control.open(o) && associate(control, o, portOf(fd), relay) &&
                              ::connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0;
            if (!good)
                ++failures;
            ++ready;
            while (!go)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (good)
            {
                Association association(o, fd, echo.port());
                association.run(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(o.duration)));
                std::lock_guard lock(mutex);
                total.sent += association.tally.sent;
                total.echoed += association.tally.echoed;
                total.echoedInTime += association.tally.echoedInTime;
                total.lost += association.tally.lost;
                total.roundTripsMs.insert(total.roundTripsMs.end(), association.tally.roundTripsMs.begin(),
                                          association.tally.roundTripsMs.end());
            }
            if (fd >= 0)
                ::close(fd);
        });
    // Setting up is bounded by the control connection's time limits.
    while (ready < o.associations)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpuBefore = cpuMs();
    go = true;
    for (auto& t : threads)
        t.join();
    const double cpu = cpuMs() - cpuBefore;
    std::sort(total.roundTripsMs.begin(), total.roundTripsMs.end());
    auto quantile = [&](double q) {
        return total.roundTripsMs.empty()
                   ? 0.0
                   : static_cast<double>(total.roundTripsMs[static_cast<std::size_t>(q * (total.roundTripsMs.size() - 1))]);
    };
    std::printf("RESULT associations=%d window=%d size=%zu seconds=%.3f sent=%llu echoed=%llu lost=%llu failures=%d "
                "rate=%.1f loss_pct=%.3f p50_ms=%.3f p99_ms=%.3f load_cpu_ms=%.0f\n",
                o.associations, o.window, o.size, o.duration, static_cast<unsigned long long>(total.sent),
                static_cast<unsigned long long>(total.echoed), static_cast<unsigned long long>(total.lost),
                failures.load(), static_cast<double>(total.echoedInTime) / o.duration,
                total.sent ? 100.0 * static_cast<double>(total.lost) / static_cast<double>(total.sent) : 0.0,
                quantile(0.50), quantile(0.99), cpu);
    return failures.load() == 0 && total.echoed > 0 ? 0 : 1;
}
