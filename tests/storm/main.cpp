// tlsocks-storm: drives a running tlsocks process with good and abusive
// clients, and reads its descriptors, memory and CPU time from /proc.
//
//   tlsocks-storm storm        good clients relaying checked bytes, interleaved
//                              with garbage, quitters, slow and refused clients
//   tlsocks-storm hold         many concurrent idle relays: memory per session
//   tlsocks-storm bulk         many concurrent relays moving checked bytes
//   tlsocks-storm backpressure a client that stops reading a fast source
//   tlsocks-storm fdflood      idle connections exhausting the descriptors
//   tlsocks-storm stall        good clients while the proxy's output is not read
//   tlsocks-storm echo         an echo destination in a process of its own

#include "Client.hpp"
#include "Destinations.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <algorithm>
#include <array>
#include <numeric>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace storm;
using namespace std::chrono_literals;

namespace
{
struct Options
{
    std::map<std::string, std::string> values;

    std::string text(const std::string& name, const std::string& fallback) const
    {
        auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    std::uint64_t number(const std::string& name, std::uint64_t fallback) const
    {
        auto found = values.find(name);
        return found == values.end() ? fallback : std::stoull(found->second);
    }
};

struct Target
{
    sockaddr_in proxy{};
    std::string user;
    std::string password;
    int pid = 0;
    std::string trace;
};

Target targetFrom(const Options& o)
{
    Target t;
    std::string proxy = o.text("proxy", "127.0.0.1:8043");
    auto colon = proxy.rfind(':');
    t.proxy = ipv4Address(proxy.substr(0, colon), static_cast<std::uint16_t>(std::stoi(proxy.substr(colon + 1))));
    t.user = o.text("user", "storm");
    t.password = o.text("password", "storm-password");
    t.pid = static_cast<int>(o.number("pid", 0));
    t.trace = o.text("trace", "");
    return t;
}

std::string mb(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

void printFigures(const char* label, const ProcessFigures& f)
{
    std::printf("%-28s descriptors %6ld   RSS %8ld kB\n", label, f.descriptors, f.rssKb);
}

/// Waits until the proxy has destroyed every session it created and its
/// descriptor count has stopped moving.
ProcessFigures settle(const Target& t, long descriptorsGoal = -1, std::chrono::seconds limit = 30s)
{
    const auto until = Clock::now() + limit;
    ProcessFigures f = readProcess(t.pid);
    while (Clock::now() < until)
    {
        std::this_thread::sleep_for(200ms);
        ProcessFigures next = readProcess(t.pid);
        bool sessionsGone = true;
        if (!t.trace.empty())
        {
            auto [created, destroyed] = sessionCounts(t.trace);
            sessionsGone = created == destroyed;
        }
        bool steady = next.descriptors == f.descriptors &&
                      (descriptorsGoal < 0 || next.descriptors <= descriptorsGoal);
        f = next;
        if (sessionsGone && steady)
            break;
    }
    return f;
}

std::uint32_t loopback() { return 0x7F000001u; }

// ---------------------------------------------------------------- storm --

enum class Kind
{
    good,
    garbage,
    tlsGarbage,
    quitter,
    slow,
    refusedGreeting,
    wrongPassword,
    overlong,
    slowReaderKeyUpdates,
    expensiveHello,
    count
};

const char* kindName(Kind k)
{
    static const char* names[] = {"good relay (checked)", "random bytes, no TLS",
                                  "TLS then random SOCKS5", "stop/reset at a step",
                                  "one byte per record",    "refused greeting (00 etc.)",
                                  "wrong password",         "over-long names",
                                  "stalled reader, key updates", "hello with dear groups"};
    return names[static_cast<int>(k)];
}

/// Size of the stalled reader's download: more than the proxy's socket
/// buffers toward it hold, which grow to 4 MiB on loopback.
constexpr std::uint64_t slowDownloadBytes = 8 * 1024 * 1024;

struct Job
{
    Kind kind;
    std::uint64_t variant;
};

struct Outcome
{
    bool ok = true;
    std::string why;
    std::uint64_t bytesChecked = 0;
};

class Storm
{
public:
    Storm(const Target& target, std::uint16_t echoPort, std::uint16_t sourcePort, std::uint64_t relayBytes,
          bool permissive)
        : t(target), echoPort(echoPort), sourcePort(sourcePort), relayBytes(relayBytes), permissive(permissive)
    {
    }

    Outcome run(const Job& job, std::mt19937_64& random)
    {
        switch (job.kind)
        {
        case Kind::good: return good(job.variant);
        case Kind::garbage: return garbage(job.variant, random);
        case Kind::tlsGarbage: return tlsGarbage(job.variant, random);
        case Kind::quitter: return quitter(job.variant, random);
        case Kind::slow: return slow(job.variant);
        case Kind::refusedGreeting: return refusedGreeting(job.variant);
        case Kind::wrongPassword: return wrongPassword(job.variant);
        case Kind::overlong: return overlong(job.variant);
        case Kind::slowReaderKeyUpdates: return slowReaderKeyUpdates(job.variant);
        case Kind::expensiveHello: return expensiveHello(job.variant);
        case Kind::count: break;
        }
        return {};
    }

private:
    Bytes request(std::uint64_t variant) const
    {
        // The name form goes through the resolver with a numeric name: no
        // name server is ever asked.
        return variant % 2 == 0 ? socks::connectIpv4(loopback(), echoPort)
                                : socks::connectDomain("127.0.0.1", echoPort);
    }

    static Outcome failed(std::string why) { return {false, std::move(why), 0}; }

    /// Relays 1 MiB each way. Variants: pipelined or step by step, IPv4 or
    /// name form, TLS 1.3 or 1.2, TLS 1.3 key updates during the relay, and,
    /// when the proxy is permissive, a method list or no authentication.
    Outcome good(std::uint64_t variant)
    {
        RelayStyle style;
        if (variant % 3 == 1)
            style.maxTlsVersion = TLS1_2_VERSION;
        if (permissive && variant % 6 == 5)
            style.greeting = {0x05, 0x03, 0x01, 0x00, 0x02};
        if (permissive && variant % 6 == 3)
        {
            style.greeting = {0x05, 0x01, 0x00};
            style.noAuth = true;
        }
        TlsClient c;
        std::string why;
        if (!openRelay(c, t.proxy, t.user, t.password, request(variant), variant % 4 < 2, why, nullptr, style))
            return failed(why);
        c.setNonBlocking();
        Exchange e(c.ssl(), 1000 + variant, relayBytes, relayBytes);
        if (variant % 5 == 4)
            e.keyUpdateEvery(64 * 1024);
        if (!e.runAlone(c.fd(), 120s))
            return failed(e.error());
        return {true, "", 2 * relayBytes};
    }

    /// Bytes that are not TLS at all.
    Outcome garbage(std::uint64_t variant, std::mt19937_64& random)
    {
        TlsClient c;
        if (!c.connectTcp(t.proxy))
            return failed("connect");
        Bytes b;
        switch (variant % 4)
        {
        case 0: b.resize(1 + random() % 2000); for (auto& x : b) x = static_cast<std::uint8_t>(random()); break;
        case 1: b = socks::greeting(0x02); break;
        case 2: { std::string get = "GET / HTTP/1.0\r\n\r\n"; b.assign(get.begin(), get.end()); break; }
        default: b = {0x16, 0x03, 0x01, 0xFF, 0xFF, 0x01}; break; // a record header promising 64 KiB
        }
        c.sendRaw(b);
        c.drain(300ms);
        variant % 2 ? c.reset() : c.closeNow();
        return {};
    }

    /// A good TLS handshake, then random bytes at one step of the dialogue.
    Outcome tlsGarbage(std::uint64_t variant, std::mt19937_64& random)
    {
        TlsClient c;
        if (!c.connectTcp(t.proxy) || !c.handshake())
            return failed("handshake");
        Bytes b(1 + random() % 600);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        const int phase = static_cast<int>(variant % 3);
        // Random greetings never offer no-auth, so random bytes can never
        // become a request that the proxy would resolve or connect.
        if (phase == 0 && permissive)
            std::replace(b.begin(), b.end(), std::uint8_t{0x00}, std::uint8_t{0x01});
        if (phase >= 1)
        {
            if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
                return failed("method reply");
        }
        if (phase == 2)
        {
            if (!c.send(socks::login(t.user, t.password)) || !c.receiveExpect({0x01, 0x00}))
                return failed("status reply");
            // A random request may name a destination; keep every one of them
            // on this machine: names start with a NUL byte, addresses are 127/8.
            if (b.size() < 5)
                b.resize(5);
            b[0] = 0x05;
            b[1] = random() % 4 ? 0x01 : b[1];
            if (b[3] == 0x03 && b[4] > 0 && b.size() > 5)
                b[5] = 0x00;
            if (b[3] == 0x01)
                b[4] = 0x7F;
        }
        c.send(b);
        c.drain(200ms);
        variant % 2 ? c.reset() : c.closeNow();
        return {};
    }

    /// Stops at one step of the dialogue: closes, resets, or falls silent and
    /// then closes.
    Outcome quitter(std::uint64_t variant, std::mt19937_64& random)
    {
        const int stepCount = 8;
        const int step = static_cast<int>(variant % stepCount);
        const int style = static_cast<int>(variant / stepCount % 3);
        TlsClient c;
        Outcome result;
        auto quit = [&] {
            if (style == 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
            style == 1 ? c.reset() : c.closeNow();
            return result;
        };
        if (!c.connectTcp(t.proxy))
            return failed("connect");
        if (step == 0)
            return quit();
        if (step == 1)
        {
            c.sendPartialHello(1 + random() % 200);
            return quit();
        }
        if (!c.handshake())
            return failed("handshake");
        if (step == 2)
            return quit();
        if (step == 3)
        {
            c.send({0x05});
            return quit();
        }
        if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
            return failed("method reply");
        Bytes login = socks::login(t.user, t.password);
        if (step == 4)
        {
            login.resize(1 + random() % (login.size() - 1));
            c.send(login);
            return quit();
        }
        if (!c.send(login) || !c.receiveExpect({0x01, 0x00}))
            return failed("status reply");
        Bytes req = step == 6 ? socks::connectDomain(std::string(200, 'x'), echoPort) : request(variant);
        if (step == 5 || step == 6)
        {
            req.resize(1 + random() % (req.size() - 1));
            c.send(req);
            return quit();
        }
        if (!c.send(req) || !c.receiveExpect(socks::replyTo(req)))
            return failed("connect reply");
        // Mid-relay: push data while the echo pushes back, read only part of it.
        c.setNonBlocking();
        Exchange e(c.ssl(), 77 + variant, 256 * 1024, 64 * 1024);
        e.runAlone(c.fd(), 10s);
        result.bytesChecked = e.receivedBytes();
        return quit();
    }

    /// Every byte of the dialogue and of a short relay in its own TLS record.
    Outcome slow(std::uint64_t variant)
    {
        TlsClient c;
        if (!c.connectTcp(t.proxy) || !c.handshake())
            return failed("handshake");
        const auto pause = 200us;
        const Bytes req = request(variant);
        if (!c.sendByteRecords(socks::greeting(0x02), pause) || !c.receiveExpect({0x05, 0x02}))
            return failed("method reply");
        if (!c.sendByteRecords(socks::login(t.user, t.password), pause) || !c.receiveExpect({0x01, 0x00}))
            return failed("status reply");
        if (!c.sendByteRecords(req, pause) || !c.receiveExpect(socks::replyTo(req)))
            return failed("connect reply");
        Bytes data(1024);
        Pattern p(5000 + variant);
        p.fill(0, data.data(), data.size());
        Bytes back;
        if (!c.sendByteRecords(data) || !c.receive(data.size(), back) || back != data)
            return failed("slow relay");
        c.closeNow();
        return {true, "", 2 * data.size()};
    }

    /// Greetings the proxy must refuse without a reply: 05 01 00 above all
    /// while no-auth is off; lists without 02 (or 00) when lists are read.
    Outcome refusedGreeting(std::uint64_t variant)
    {
        static const Bytes strict[] = {
            {0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x02},
            {0x04, 0x01, 0x02}, {0x05, 0x01, 0xFF}, {0x05, 0x01, 0x01}, {0x05, 0x00, 0x02}};
        static const Bytes permissiveOnes[] = {
            {0x05, 0x01, 0x01}, {0x05, 0x03, 0x01, 0x03, 0xFF}, {0x04, 0x01, 0x02},
            {0x05, 0x01, 0xFF}, {0x05, 0x00, 0x02}, {0x04, 0x02, 0x00, 0x02}};
        const Bytes& greeting = permissive ? permissiveOnes[variant % std::size(permissiveOnes)]
                                           : strict[variant % std::size(strict)];
        TlsClient c;
        if (!c.connectTcp(t.proxy) || !c.handshake())
            return failed("handshake");
        c.send(greeting);
        if (!c.closedWithoutReply(5s))
            return failed("greeting answered or left open");
        return {};
    }

    Outcome wrongPassword(std::uint64_t variant)
    {
        TlsClient c;
        if (!c.connectTcp(t.proxy) || !c.handshake())
            return failed("handshake");
        if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
            return failed("method reply");
        std::string wrong = t.password;
        Bytes login;
        switch (variant % 5)
        {
        case 0: wrong.back() ^= 0x01; login = socks::login(t.user, wrong); break;
        case 1: { std::string user = t.user; user[0] ^= 0x20; login = socks::login(user, t.password); break; }
        case 2: login = socks::login(t.user, t.password); login[0] = 0x05; break;
        case 3: // one byte short, the request right behind it: refused as it stands
            wrong.pop_back();
            login = socks::login(t.user, wrong);
            {
                Bytes req = request(variant);
                login.insert(login.end(), req.begin(), req.end());
            }
            break;
        default: login = socks::login(t.user, t.password + "x"); break;
        }
        c.send(login);
        if (!c.closedWithoutReply(5s))
            return failed("wrong login answered or left open");
        return {};
    }

    Outcome overlong(std::uint64_t variant)
    {
        TlsClient c;
        if (!c.connectTcp(t.proxy) || !c.handshake())
            return failed("handshake");
        if (variant % 3 == 0)
        {
            // 255 methods, none of them 00 or 02: refused with lists read or not.
            Bytes greeting{0x05, 0xFF};
            for (int i = 0; i < 255; ++i)
                greeting.push_back(static_cast<std::uint8_t>(i == 0 || i == 2 ? 0x80 + i : i));
            c.send(greeting);
            return c.closedWithoutReply(5s) ? Outcome{} : failed("255-method greeting answered");
        }
        if (!c.send(socks::greeting(0x02)) || !c.receiveExpect({0x05, 0x02}))
            return failed("method reply");
        if (variant % 3 == 1)
        {
            c.send(socks::login(std::string(255, 'u'), std::string(255, 'p')));
            return c.closedWithoutReply(5s) ? Outcome{} : failed("255-byte login answered");
        }
        if (!c.send(socks::login(t.user, t.password)) || !c.receiveExpect({0x01, 0x00}))
            return failed("status reply");
        // A 255-byte name the resolver refuses without asking anyone.
        std::string name(255, 'n');
        name[0] = '\0';
        c.send(socks::connectDomain(name, echoPort));
        return c.closedWithoutReply(5s) ? Outcome{} : failed("255-byte name answered");
    }

    /// Stops reading a download until the proxy's socket toward it is full
    /// (its write cut short), then asks for TLS 1.3 key updates: the proxy
    /// answers each from inside a read while a record of its own is
    /// half-sent. Then reads on, asking again now and then. Every byte must
    /// arrive.
    Outcome slowReaderKeyUpdates(std::uint64_t variant)
    {
        TlsClient c;
        std::string why;
        if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), sourcePort), true, why))
            return failed(why);
        c.setNonBlocking();
        const auto& block = sourceBlock();
        std::uint64_t received = 0;
        std::uint64_t nextUpdate = 0;
        bool carrierPending = false;
        std::uint8_t in[16384];
        int lastError = 0;
        // Long enough for the destination to fill the proxy's socket buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 50 * (variant % 4)));
        const auto until = Clock::now() + 60s;
        while (received < slowDownloadBytes && Clock::now() < until)
        {
            if (received >= nextUpdate && !carrierPending)
            {
                nextUpdate += 256 * 1024 + 4096 * (variant % 16);
                if (SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1)
                    return failed("key update refused");
                carrierPending = true;
            }
            // The update goes out with the next record: one byte that the
            // destination ignores.
            if (carrierPending && SSL_write(c.ssl(), "k", 1) == 1)
            {
                carrierPending = false;
                if (received == 0)
                    std::this_thread::sleep_for(50ms); // the proxy answers while still stuck
            }
            const int n = SSL_read(c.ssl(), in, sizeof in);
            if (n <= 0)
            {
                lastError = SSL_get_error(c.ssl(), n);
                if (lastError != SSL_ERROR_WANT_READ)
                    break;
                pollfd ready{c.fd(), POLLIN, 0};
                ::poll(&ready, 1, 50);
                continue;
            }
            for (int i = 0; i < n; ++i)
                if (in[i] != block[(received + static_cast<std::uint64_t>(i)) % block.size()])
                    return failed("byte " + std::to_string(received + static_cast<std::uint64_t>(i)) + " differs");
            received += static_cast<std::uint64_t>(n);
        }
        if (received != slowDownloadBytes)
            return failed("download ended after " + std::to_string(received) + " bytes (TLS error " +
                          std::to_string(lastError) + ")");
        c.closeNow();
        return {true, "", received};
    }

    /// A ClientHello offering only key-exchange groups whose shares are dear
    /// to compute: refused at once, at the price of a cheap one.
    Outcome expensiveHello(std::uint64_t variant)
    {
        static const char* const groups[] = {"ffdhe8192", "ffdhe6144", "ffdhe4096",
                                             "ffdhe3072", "X448",      "P-521"};
        TlsClient c;
        if (!c.connectTcp(t.proxy))
            return failed("connect");
        if (c.handshake(0, groups[variant % std::size(groups)]))
            return failed(std::string("handshake with only ") + groups[variant % std::size(groups)] +
                          " accepted");
        c.closeNow();
        return {};
    }

    const Target& t;
    std::uint16_t echoPort;
    /// A destination that sends `slowDownloadBytes` and discards what it gets.
    std::uint16_t sourcePort;
    std::uint64_t relayBytes;
    /// The proxy admits no-auth and reads method lists.
    bool permissive;
};

struct Tally
{
    std::array<std::uint64_t, static_cast<int>(Kind::count)> runs{}, failures{};
    std::uint64_t bytesChecked = 0;
    std::vector<std::string> firstFailures;
};

Tally runJobs(Storm& storm, std::vector<Job> jobs, unsigned threads, std::uint64_t seed)
{
    std::mt19937_64 shuffler(seed);
    std::shuffle(jobs.begin(), jobs.end(), shuffler);
    Tally tally;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            std::mt19937_64 random(seed * 7919 + i);
            for (std::size_t j; (j = next++) < jobs.size();)
            {
                Outcome o = storm.run(jobs[j], random);
                std::lock_guard lock(mutex);
                const int k = static_cast<int>(jobs[j].kind);
                ++tally.runs[k];
                tally.bytesChecked += o.bytesChecked;
                if (!o.ok)
                {
                    ++tally.failures[k];
                    if (tally.firstFailures.size() < 10)
                        tally.firstFailures.push_back(std::string(kindName(jobs[j].kind)) + " #" +
                                                      std::to_string(jobs[j].variant) + ": " + o.why);
                }
            }
        });
    for (auto& w : workers)
        w.join();
    return tally;
}

std::vector<Job> makeJobs(const std::array<std::uint64_t, static_cast<int>(Kind::count)>& counts,
                          std::uint64_t variantBase)
{
    std::vector<Job> jobs;
    for (int k = 0; k < static_cast<int>(Kind::count); ++k)
        for (std::uint64_t v = 0; v < counts[k]; ++v)
            jobs.push_back({static_cast<Kind>(k), variantBase + v});
    return jobs;
}

int stormMode(const Options& o)
{
    Target t = targetFrom(o);
    std::array<std::uint64_t, static_cast<int>(Kind::count)> counts{
        o.number("good", 40),         o.number("garbage", 40),  o.number("tls-garbage", 60),
        o.number("quit", 120),        o.number("slow", 10),     o.number("refused", 30),
        o.number("wrong", 30),        o.number("long", 24),
        o.number("slow-reader", 8),   o.number("dear-hello", 30)};
    const auto threads = static_cast<unsigned>(o.number("threads", 8));
    const std::uint64_t relayBytes = o.number("relay-bytes", 1 << 20);
    const std::uint64_t seed = o.number("seed", 1);
    const long rssBoundKb = static_cast<long>(o.number("rss-bound-kb", 2048));

    Destination echo(Destination::Kind::echo);
    Destination download(Destination::Kind::download, slowDownloadBytes);
    Storm storm(t, echo.port(), download.port(), relayBytes, o.number("permissive", 0) != 0);

    // Warm-up rounds of the same mix, so that allocator pools (and, under
    // AddressSanitizer, its quarantine), TLS tables and the resolver threads
    // exist before the baseline is taken.
    const std::uint64_t warmUps = o.number("warm-up-rounds", 1);
    for (std::uint64_t round = 0; round < warmUps; ++round)
        runJobs(storm, makeJobs(counts, 1000000 * (round + 1)), threads, seed + 1 + round);
    ProcessFigures before = settle(t);
    auto [created0, destroyed0] = sessionCounts(t.trace);

    const auto started = Clock::now();
    Tally tally = runJobs(storm, makeJobs(counts, 0), threads, seed);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ProcessFigures after = settle(t, before.descriptors);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);

    std::printf("storm: %zu clients in %.1f s, %u at a time, seed %llu\n",
                static_cast<std::size_t>(std::accumulate(counts.begin(), counts.end(), 0ull)), seconds,
                threads, static_cast<unsigned long long>(seed));
    std::uint64_t failures = 0;
    for (int k = 0; k < static_cast<int>(Kind::count); ++k)
    {
        std::printf("  %-28s %6llu run, %llu failed\n", kindName(static_cast<Kind>(k)),
                    static_cast<unsigned long long>(tally.runs[k]),
                    static_cast<unsigned long long>(tally.failures[k]));
        failures += tally.failures[k];
    }
    for (const auto& f : tally.firstFailures)
        std::printf("  failure: %s\n", f.c_str());
    std::printf("  bytes checked byte for byte: %llu (%s)\n",
                static_cast<unsigned long long>(tally.bytesChecked), mb(static_cast<double>(tally.bytesChecked)).c_str());
    std::printf("  sessions created %ld, destroyed %ld (storm alone: %ld created)\n", created, destroyed,
                created - created0);
    printFigures("  proxy before (after warm-up)", before);
    printFigures("  proxy after", after);
    const long rssGrowth = after.rssKb - before.rssKb;
    std::printf("  RSS growth %ld kB (bound %ld kB), descriptors %+ld\n", rssGrowth, rssBoundKb,
                after.descriptors - before.descriptors);

    bool pass = alive && failures == 0 && created == destroyed && created - created0 > 0 &&
                after.descriptors == before.descriptors && rssGrowth <= rssBoundKb;
    (void)destroyed0;
    std::printf("storm: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}

// ---------------------------------------------------------- stalled output --

/// Stops the reader of the proxy's standard output (SIGSTOP) and sends good
/// clients, whose trace lines are many times what a pipe holds: each must be
/// served as if the output were read. Then the reader goes on, and every
/// session's lines must arrive (Create = Destroy).
int stallMode(const Options& o)
{
    Target t = targetFrom(o);
    const int reader = static_cast<int>(o.number("reader-pid", 0));
    const std::uint64_t sessions = o.number("sessions", 300);
    const auto threads = static_cast<unsigned>(o.number("threads", 8));
    Destination echo(Destination::Kind::echo);
    if (reader <= 0 || ::kill(reader, SIGSTOP) != 0)
    {
        std::printf("stall: no output reader to stop\n");
        return 1;
    }
    std::atomic<std::uint64_t> next{0}, failures{0};
    std::mutex mutex;
    std::string firstFailure;
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (std::uint64_t j; (j = next++) < sessions;)
            {
                TlsClient c;
                std::string why;
                if (openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()),
                              true, why))
                {
                    c.setNonBlocking();
                    Exchange e(c.ssl(), 9000 + j, 16 * 1024, 16 * 1024);
                    if (e.runAlone(c.fd(), 20s))
                        continue;
                    why = e.error();
                }
                ++failures;
                std::lock_guard lock(mutex);
                if (firstFailure.empty())
                    firstFailure = why;
            }
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::kill(reader, SIGCONT);
    settle(t);
    auto [created, destroyed] = sessionCounts(t.trace);
    const bool alive = processAlive(t.pid);
    std::printf("stall: %llu clients with the proxy's output unread, %llu failed, %.1f s%s%s\n",
                static_cast<unsigned long long>(sessions), static_cast<unsigned long long>(failures.load()),
                seconds, firstFailure.empty() ? "" : "; first failure: ", firstFailure.c_str());
    std::printf("  sessions created %ld, destroyed %ld once the output was read again\n", created, destroyed);
    const bool pass = alive && failures == 0 && created == destroyed;
    std::printf("stall: %s%s\n", pass ? "PASS" : "FAIL", alive ? "" : " (proxy is gone)");
    return pass ? 0 : 1;
}

// ------------------------------------------------------------- many relays --

struct Relay
{
    std::unique_ptr<TlsClient> client;
    std::string why;
};

/// Opens `count` relays to a destination port on `threads` threads.
std::vector<Relay> openMany(const Target& t, std::uint16_t port, std::size_t count, unsigned threads,
                            unsigned sources)
{
    std::vector<Relay> relays(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (std::size_t j; (j = next++) < count;)
            {
                relays[j].client = std::make_unique<TlsClient>();
                sockaddr_in source = ipv4Address("127.0.0." + std::to_string(2 + j % sources), 0);
                if (!openRelay(*relays[j].client, t.proxy, t.user, t.password,
                               socks::connectIpv4(loopback(), port), true, relays[j].why,
                               sources > 1 ? &source : nullptr))
                    relays[j].client.reset();
            }
        });
    for (auto& w : workers)
        w.join();
    return relays;
}

std::size_t countOpen(const std::vector<Relay>& relays, std::string& firstError)
{
    std::size_t n = 0;
    for (const auto& r : relays)
    {
        if (r.client)
            ++n;
        else if (firstError.empty())
            firstError = r.why;
    }
    return n;
}

void raiseOwnLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int holdMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const std::size_t sessions = o.number("sessions", 10000);
    const auto threads = static_cast<unsigned>(o.number("threads", 4));
    const auto sources = static_cast<unsigned>(o.number("sources", 1));
    // The echo destination may run in its own process (`echo` mode), so that
    // this one needs only one descriptor per session.
    std::unique_ptr<Destination> ownEcho;
    auto echoPort = static_cast<std::uint16_t>(o.number("echo-port", 0));
    if (echoPort == 0)
    {
        ownEcho = std::make_unique<Destination>(Destination::Kind::echo);
        echoPort = ownEcho->port();
    }

    // Warm-up and baseline: a few relays opened and closed.
    openMany(t, echoPort, 50, threads, 1);
    ProcessFigures before = settle(t);
    printFigures("  proxy before", before);
    // A second round shows whether memory kept after the first is reused.
    const std::uint64_t rounds = o.number("rounds", 1);
    bool pass = true;
    for (std::uint64_t round = 1; round <= rounds; ++round)
    {
        const auto started = Clock::now();
        auto relays = openMany(t, echoPort, sessions, threads, sources);
        const double setup = std::chrono::duration<double>(Clock::now() - started).count();
        std::string firstError;
        const std::size_t open = countOpen(relays, firstError);

        // Every held relay still carries bytes: a short checked round trip each.
        std::size_t verified = 0;
        for (std::size_t i = 0; i < relays.size(); ++i)
        {
            if (!relays[i].client)
                continue;
            Bytes ping(16), back;
            Pattern(i).fill(0, ping.data(), ping.size());
            if (relays[i].client->send(ping) && relays[i].client->receive(ping.size(), back) && back == ping)
                ++verified;
        }
        std::this_thread::sleep_for(1s);
        ProcessFigures held = readProcess(t.pid);
        ProcessFigures self = readProcess(getpid());
        relays.clear();
        ProcessFigures after = settle(t, before.descriptors, 60s);
        auto [created, destroyed] = sessionCounts(t.trace);

        const double perSession =
            open ? static_cast<double>(held.rssKb - before.rssKb) / static_cast<double>(open) : 0;
        std::printf("hold round %llu: %zu of %zu relays opened in %.1f s; %zu verified with a round trip%s%s\n",
                    static_cast<unsigned long long>(round), open, sessions, setup, verified,
                    firstError.empty() ? "" : "; first error: ", firstError.c_str());
        printFigures("  proxy holding", held);
        printFigures("  proxy after release", after);
        std::printf("  proxy memory per relayed session: %.1f kB (RSS growth %ld kB / %zu)\n", perSession,
                    held.rssKb - before.rssKb, open);
        std::printf("  descriptors per session: %.2f\n",
                    open ? static_cast<double>(held.descriptors - before.descriptors) / static_cast<double>(open)
                         : 0);
        std::printf("  this client process: RSS %ld kB, descriptors %ld\n", self.rssKb, self.descriptors);
        std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
        pass = pass && open == sessions && verified == sessions && created == destroyed &&
               after.descriptors == before.descriptors;
    }
    std::printf("hold: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

int bulkMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const std::size_t sessions = o.number("sessions", 1000);
    const std::uint64_t bytes = o.number("bytes", 1 << 20);
    const auto threads = static_cast<unsigned>(o.number("threads", 2));
    Destination echo(Destination::Kind::echo);

    openMany(t, echo.port(), 20, threads, 1);
    ProcessFigures before = settle(t);
    auto relays = openMany(t, echo.port(), sessions, 4, 1);
    std::string firstError;
    const std::size_t open = countOpen(relays, firstError);

    // All relays move their bytes at the same time: each thread drives its
    // share with one edge-triggered epoll set.
    std::atomic<std::size_t> exact{0};
    std::atomic<std::uint64_t> checked{0};
    std::atomic<long> peakRss{0};
    std::mutex errorMutex;
    std::string firstRelayError;
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<std::unique_ptr<Exchange>> mine;
            std::vector<Exchange*> byIndex;
            for (std::size_t i = w; i < relays.size(); i += threads)
            {
                if (!relays[i].client)
                    continue;
                relays[i].client->setNonBlocking();
                mine.push_back(std::make_unique<Exchange>(relays[i].client->ssl(), 9000 + i, bytes, bytes));
                epoll_event event{};
                event.events = EPOLLIN | EPOLLOUT | EPOLLET;
                event.data.ptr = mine.back().get();
                epoll_ctl(ep, EPOLL_CTL_ADD, relays[i].client->fd(), &event);
            }
            std::size_t finished = 0;
            for (auto& e : mine)
                if (!e->step() || e->done())
                    ++finished;
            const auto until = Clock::now() + 300s;
            std::vector<epoll_event> events(512);
            while (finished < mine.size() && Clock::now() < until)
            {
                int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
                for (int i = 0; i < n; ++i)
                {
                    auto* e = static_cast<Exchange*>(events[i].data.ptr);
                    if (e->done() || e->failed())
                        continue;
                    if (!e->step() || e->done())
                        ++finished;
                }
                if (w == 0)
                {
                    long rss = readProcess(t.pid).rssKb;
                    if (rss > peakRss)
                        peakRss = rss;
                }
            }
            for (auto& e : mine)
            {
                if (e->done())
                    ++exact;
                else
                {
                    std::lock_guard lock(errorMutex);
                    if (firstRelayError.empty())
                        firstRelayError = e->failed() ? e->error() : "time-out";
                }
                checked += e->receivedBytes();
            }
            close(ep);
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    relays.clear();
    ProcessFigures after = settle(t, before.descriptors, 60s);
    auto [created, destroyed] = sessionCounts(t.trace);

    std::printf("bulk: %zu of %zu relays opened; %zu moved %s each way byte-exact in %.1f s%s%s\n", open,
                sessions, exact.load(), mb(static_cast<double>(bytes)).c_str(), seconds,
                firstRelayError.empty() ? "" : "; first error: ", firstRelayError.c_str());
    std::printf("  bytes sent and checked on return: %llu each way (%.0f MB/s through the proxy, both ways)\n",
                static_cast<unsigned long long>(checked.load()), 2 * static_cast<double>(checked.load()) / 1e6 / seconds);
    printFigures("  proxy before", before);
    std::printf("  proxy peak RSS while relaying: %ld kB\n", peakRss.load());
    printFigures("  proxy after", after);
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    const bool pass = open == sessions && exact == sessions && created == destroyed;
    std::printf("bulk: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

/// An echo destination on its own: prints its port, serves until killed.
int echoMode()
{
    raiseOwnLimit();
    Destination echo(Destination::Kind::echo);
    std::printf("%u\n", echo.port());
    std::fflush(stdout);
    for (;;)
        pause();
}

// --------------------------------------------------------- back-pressure --

int backpressureMode(const Options& o)
{
    Target t = targetFrom(o);
    const std::uint64_t sourceBytes = o.number("bytes", 200ull << 20);
    const std::uint64_t otherBytes = o.number("other-bytes", 16ull << 20);
    Destination echo(Destination::Kind::echo);
    Destination source(Destination::Kind::source, sourceBytes);
    std::string why;

    // Warm-up: the same kinds of sessions, opened and closed.
    for (int i = 0; i < 3; ++i)
    {
        TlsClient c;
        if (!openRelay(c, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
            return std::printf("backpressure: warm-up failed: %s\n", why.c_str()), 1;
        c.setNonBlocking();
        Exchange e(c.ssl(), i, otherBytes, otherBytes);
        e.runAlone(c.fd(), 60s);
    }
    ProcessFigures before = settle(t);

    TlsClient stalled;
    if (!openRelay(stalled, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), source.port()), true, why))
        return std::printf("backpressure: stalled client failed to open: %s\n", why.c_str()), 1;
    // Never read again; wait until the source can push no more.
    std::uint64_t last = 0;
    for (int steady = 0, i = 0; steady < 5 && i < 100; ++i)
    {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t now = source.bytesOut();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    ProcessFigures stalledFigures = readProcess(t.pid);

    // Meanwhile another client relays normally.
    TlsClient other;
    bool otherOk = openRelay(other, t.proxy, t.user, t.password,
                             socks::connectIpv4(loopback(), echo.port()), true, why);
    const auto started = Clock::now();
    Exchange e(other.ssl(), 4242, otherBytes, otherBytes);
    if (otherOk)
    {
        other.setNonBlocking();
        otherOk = e.runAlone(other.fd(), 60s);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ProcessFigures during = readProcess(t.pid);
    const std::uint64_t pushedWhileStalled = source.bytesOut();

    stalled.reset();
    other.closeNow();
    ProcessFigures after = settle(t, before.descriptors);

    const long growth = std::max(stalledFigures.rssKb, during.rssKb) - before.rssKb;
    std::printf("backpressure: source offered %s; it could push %s before the stalled client's path filled\n",
                mb(static_cast<double>(sourceBytes)).c_str(), mb(static_cast<double>(last)).c_str());
    std::printf("  other client: %s each way %s in %.2f s%s%s\n", mb(static_cast<double>(otherBytes)).c_str(),
                otherOk ? "byte-exact" : "FAILED", seconds, otherOk ? "" : ": ", otherOk ? "" : (why + e.error()).c_str());
    std::printf("  source bytes pushed by the end: %s\n", mb(static_cast<double>(pushedWhileStalled)).c_str());
    printFigures("  proxy before", before);
    printFigures("  proxy, client stalled", stalledFigures);
    printFigures("  proxy, other relay done", during);
    printFigures("  proxy after", after);
    std::printf("  RSS growth while stalled: %ld kB\n", growth);
    const bool pass = otherOk && growth < 1024 && last < sourceBytes;
    std::printf("backpressure: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

// ----------------------------------------------------- descriptor flood --

int fdfloodMode(const Options& o)
{
    raiseOwnLimit();
    Target t = targetFrom(o);
    const std::size_t floodSize = o.number("flood", 400);
    const auto seconds = static_cast<int>(o.number("seconds", 5));
    Destination echo(Destination::Kind::echo);
    std::string why;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);

    TlsClient existing;
    if (!openRelay(existing, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
        return std::printf("fdflood: first relay failed: %s\n", why.c_str()), 1;
    existing.setNonBlocking();
    Exchange first(existing.ssl(), 1, 65536, 65536);
    if (!first.runAlone(existing.fd(), 10s))
        return std::printf("fdflood: first relay did not carry bytes\n"), 1;
    ProcessFigures before = readProcess(t.pid);

    // Idle connections that never speak: each accepted one costs the proxy a
    // descriptor until it runs out.
    std::vector<int> flood;
    for (std::size_t i = 0; i < floodSize; ++i)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        connect(fd, reinterpret_cast<const sockaddr*>(&t.proxy), sizeof t.proxy);
        flood.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    ProcessFigures exhausted = readProcess(t.pid);
    const auto cpuStart = readProcess(t.pid).cpuTicks;
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpuEnd = readProcess(t.pid).cpuTicks;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpuPercent = 100.0 * static_cast<double>(cpuEnd - cpuStart) / static_cast<double>(ticksPerSecond) / wall;

    Exchange during(existing.ssl(), 2, 1 << 20, 1 << 20);
    const bool relayOk = during.runAlone(existing.fd(), 30s);

    for (int fd : flood)
        close(fd);
    const auto closed = Clock::now();
    bool recovered = false;
    double recoverySeconds = 0;
    while (!recovered && Clock::now() - closed < 20s)
    {
        TlsClient fresh;
        if (openRelay(fresh, t.proxy, t.user, t.password, socks::connectIpv4(loopback(), echo.port()), true, why))
        {
            fresh.setNonBlocking();
            Exchange e(fresh.ssl(), 3, 65536, 65536);
            recovered = e.runAlone(fresh.fd(), 10s);
        }
        recoverySeconds = std::chrono::duration<double>(Clock::now() - closed).count();
        if (!recovered)
            std::this_thread::sleep_for(200ms);
    }
    existing.closeNow();
    ProcessFigures after = settle(t, before.descriptors - 2);
    auto [created, destroyed] = sessionCounts(t.trace);

    std::printf("fdflood: %zu idle connections opened against the proxy\n", flood.size());
    printFigures("  proxy with one relay", before);
    printFigures("  proxy flooded", exhausted);
    std::printf("  proxy CPU while out of descriptors: %.2f %% of one core over %.1f s\n", cpuPercent, wall);
    std::printf("  existing relay during exhaustion: %s\n", relayOk ? "1 MB each way byte-exact" : during.error().c_str());
    std::printf("  new client after the flood closed: %s (%.2f s)\n", recovered ? "served" : "NOT served", recoverySeconds);
    printFigures("  proxy after", after);
    std::printf("  sessions created %ld, destroyed %ld\n", created, destroyed);
    const bool pass = cpuPercent < 5.0 && relayOk && recovered && created == destroyed;
    std::printf("fdflood: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: tlsocks-storm storm|hold|bulk|backpressure|fdflood|stall|echo [--name value]...\n");
        return 2;
    }
    Options options;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0)
            return std::fprintf(stderr, "unexpected argument %s\n", argv[i]), 2;
        options.values[name.substr(2)] = argv[i + 1];
    }
    const std::string mode = argv[1];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (mode == "storm")
        return stormMode(options);
    if (mode == "hold")
        return holdMode(options);
    if (mode == "bulk")
        return bulkMode(options);
    if (mode == "backpressure")
        return backpressureMode(options);
    if (mode == "fdflood")
        return fdfloodMode(options);
    if (mode == "stall")
        return stallMode(options);
    if (mode == "echo")
        return echoMode();
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
