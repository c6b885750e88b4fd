/*
 * Loads the proxy with many relays at once, either held open to measure memory and descriptors per
 * session or all moving data together to measure throughput. Both tests open their relays through
 * a shared pool of threads, take a baseline after a small warm-up, and compare it with the figures
 * once the relays are released. A third entry point runs only the echo destination, so that its
 * sockets can live in another process.
 */
#include "Modes.hpp"

namespace storm
{
namespace
{
// Result of one attempt to open a relay: client is null when it failed, and why then holds the
// reason.
struct Relay
{
    std::unique_ptr<TlsClient> client;
    std::string why;
};

/// Opens `count` relays to a destination port on `threads` threads.
std::vector<Relay> openMany(const Target& t, std::uint16_t port, std::size_t count, unsigned threads,
                            unsigned sources)
{
    // Sized before the threads start and never resized by them, so each worker writes only its own
    // elements and needs no lock.
    std::vector<Relay> relays(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker; a worker stops when it
            // draws an index at or past count.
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

// Counts the relays that opened. firstError is filled from the first failed one in index order,
// and only if the caller passed it empty.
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
} // namespace

// Opens all sessions, proves each with a round trip, reads the proxy's figures while they are
// held, then releases them. Every round is judged against the same baseline from before the first,
// so descriptors left over from one round also fail the later ones.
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
    // The warm-up's result was discarded, so its relays are already closed when the baseline is
    // taken.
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
            // The pattern is seeded with the relay's index, so bytes delivered to the wrong
            // session would not match.
            Pattern(i).fill(0, ping.data(), ping.size());
            if (relays[i].client->send(ping) && relays[i].client->readExact(ping.size(), back) == TlsClient::End::data && back == ping)
                ++verified;
        }
        std::this_thread::sleep_for(1s);
        ProcessFigures held = readProcess(t.pid);
        ProcessFigures self = readProcess(getpid());
        // Must come after both readings above, since this closes every held relay.
        relays.clear();
        ProcessFigures after = settle(t, before.descriptors, 60s);
        auto [created, destroyed] = sessionCounts(t.trace);

        // Growth of 300000 kB over 10000 open relays gives 30.0 kB each; with none open the result
        // is 0 instead of a division by zero.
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

// Runs one Exchange per relay, spread over the worker threads, and passes only if every relay
// opened and finished exactly and the proxy destroyed as many sessions as it created.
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
            // Workers take every threads-th relay: with 2 threads, worker 0 drives 0, 2, 4 and
            // worker 1 drives 1, 3, 5, so no relay is shared.
            for (std::size_t i = w; i < relays.size(); i += threads)
            {
                if (!relays[i].client)
                    continue;
                relays[i].client->setNonBlocking();
                // Held by pointer because epoll keeps the address of the Exchange, which must not
                // move when the vector grows.
                mine.push_back(std::make_unique<Exchange>(relays[i].client->ssl(), 9000 + i, bytes, bytes));
                epoll_event event{};
                event.events = EPOLLIN | EPOLLOUT | EPOLLET;
                event.data.ptr = mine.back().get();
                epoll_ctl(ep, EPOLL_CTL_ADD, relays[i].client->fd(), &event);
            }
            std::size_t finished = 0;
            // Starts every exchange before the first wait. One that fails or completes already
            // here has to be counted, or the loop below would wait for it until the time-out.
            for (auto& e : mine)
                if (!e->step() || e->done())
                    ++finished;
            const auto until = Clock::now() + 300s;
            std::vector<epoll_event> events(512);
            while (finished < mine.size() && Clock::now() < until)
            {
                // The one-second time-out lets the loop check its deadline even when no relay
                // makes progress.
                int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
                for (int i = 0; i < n; ++i)
                {
                    auto* e = static_cast<Exchange*>(events[i].data.ptr);
                    // Events can still arrive for an exchange that has ended. Counting it again
                    // would raise finished too far and stop the loop while others are still moving
                    // bytes.
                    if (e->done() || e->failed())
                        continue;
                    if (!e->step() || e->done())
                        ++finished;
                }
                // Only the first worker samples memory, so the compare and store on peakRss has a
                // single writer.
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
                // Partial exchanges count here too, so the total can exceed what the exact relays
                // moved.
                checked += e->receivedBytes();
            }
            close(ep);
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The exchanges borrowed these clients' TLS objects and ended with the joined workers, so the
    // clients can be destroyed now.
    relays.clear();
    ProcessFigures after = settle(t, before.descriptors, 60s);
    auto [created, destroyed] = sessionCounts(t.trace);

    std::printf("bulk: %zu of %zu relays opened; %zu moved %s each way byte-exact in %.1f s%s%s\n", open,
                sessions, exact.load(), mb(static_cast<double>(bytes)).c_str(), seconds,
                firstRelayError.empty() ? "" : "; first error: ", firstRelayError.c_str());
    // The total covers one direction and is doubled for the rate: 1000 relays of 1048576 bytes in
    // 10 s print 210 MB/s.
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
    // Output to a pipe is buffered, and this process never exits normally, so without the flush a
    // reader would not get the port.
    std::fflush(stdout);
    // pause returns after a handled signal, so it is called again.
    for (;;)
        pause();
}
} // namespace storm
