// tlsocks_connect_load: a browser-like load on a local plain SOCKS5 port.
//
// Each of --workers threads opens, for --duration seconds, one short session
// after the other: a TCP connection to the SOCKS5 port on loopback, the
// greeting (05 01 00, or with --user 05 01 02 and the RFC 1929 login),
// CONNECT to an echo destination of its own on 127.0.0.1, a 64-byte request
// and its 64-byte answer, close. It prints one line
//   RESULT sessions=N failures=F seconds=S rate=R p50_ms=A p99_ms=B
// The port is tlsocks-connect's (no authentication) or stunnel's in client
// mode (the login goes through stunnel to the server).

#include "support/Destination.hpp"
#include "support/Socks5Messages.hpp"
#include "support/Sockets.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using Bytes = socks5client::Bytes;

struct Options
{
    std::uint16_t port = 0;
    int workers = 8;
    double duration = 10;
    std::string user;
    std::string password;
};

[[noreturn]] void fail(const char* text)
{
    std::fprintf(stderr, "tlsocks_connect_load: %s\n", text);
    std::exit(2);
}

bool sendAll(int fd, const Bytes& data)
{
    return kit::sendAll(fd, data.data(), data.size());
}

bool readExact(int fd, std::uint8_t* out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size)
    {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

/// One whole session; false when any step fails.
bool session(const Options& o, std::uint16_t echoPort)
{
    const int fd = kit::connectTcp(kit::ipv4Address("127.0.0.1", o.port));
    if (fd < 0)
        return false;
    kit::setTimeouts(fd, std::chrono::seconds(30));
    kit::noDelay(fd);
    std::uint8_t in[64];
    const Bytes request = socks5client::connectIpv4(0x7F000001, echoPort);
    const Bytes payload(64, 'x');
    bool good = false;
    // A real client's order: each message waits for the answer before it.
    if (o.user.empty())
        good = sendAll(fd, socks5client::greeting(0x00)) && readExact(fd, in, 2) && in[1] == 0x00;
    else
        good = sendAll(fd, socks5client::greeting(0x02)) && readExact(fd, in, 2) && in[1] == 0x02 &&
               sendAll(fd, socks5client::login(o.user, o.password)) && readExact(fd, in, 2) && in[1] == 0x00;
    good = good && sendAll(fd, request) && readExact(fd, in, request.size()) && in[1] == 0x00 &&
           sendAll(fd, payload) && readExact(fd, in, payload.size()) &&
           std::memcmp(in, payload.data(), payload.size()) == 0;
    ::close(fd);
    return good;
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},     {"workers", required_argument, nullptr, 'w'},
        {"duration", required_argument, nullptr, 'd'}, {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'P'}, {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;)
    {
        switch (c)
        {
        case 'p': o.port = static_cast<std::uint16_t>(std::atoi(optarg)); break;
        case 'w': o.workers = std::max(1, std::atoi(optarg)); break;
        case 'd': o.duration = std::max(0.1, std::atof(optarg)); break;
        case 'u': o.user = optarg; break;
        case 'P': o.password = optarg; break;
        default:
            fail("usage: tlsocks_connect_load --port PORT [--workers N] [--duration S] [--user NAME --password TEXT]");
        }
    }
    if (o.port == 0)
        fail("--port is required");

    Destination echo(Destination::Kind::echo);
    std::atomic<long> failures{0};
    std::mutex mutex;
    std::vector<double> latencies;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    std::vector<std::thread> threads;
    for (int w = 0; w < o.workers; ++w)
        threads.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < end)
            {
                const auto t0 = Clock::now();
                if (session(o, echo.port()))
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                else
                    ++failures;
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto quantile = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    std::printf("RESULT sessions=%zu failures=%ld seconds=%.3f rate=%.1f p50_ms=%.2f p99_ms=%.2f\n",
                latencies.size(), failures.load(), seconds, static_cast<double>(latencies.size()) / seconds,
                quantile(0.50), quantile(0.99));
    return failures.load() == 0 ? 0 : 1;
}
