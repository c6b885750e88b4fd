// Name lookups run on the event loop, asking a name server of the test's own
// (FakeDns): a lookup that hangs holds up no other client, however many hang,
// and costs no thread.
#include "support/FakeDns.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "net/LookupService.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
bool waitFor(auto condition)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

std::string hangingName(std::size_t i)
{
    return "hang-" + std::to_string(i) + ".test";
}

/// Clients that have logged in and asked for hang-FIRST.test, hang-FIRST+1.test, ...
std::vector<std::unique_ptr<TlsClient>> clientsWithHangingLookups(std::uint16_t port, std::size_t count,
                                                                  std::size_t first = 0)
{
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (std::size_t i = 0; i < count; ++i)
    {
        auto client = handshakenClient(port);
        EXPECT_TRUE(client);
        if (!client)
            break;
        EXPECT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(),
                                         connectDomain(hangingName(first + i), 80)})));
        EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
        clients.push_back(std::move(client));
    }
    return clients;
}

/// A relay through the proxy whose every step must be answered within the
/// time given: the client gives up on any read that takes longer.
bool relaysWithin(std::uint16_t proxyPort, const Bytes& request, std::chrono::milliseconds limit)
{
    TlsClient client(proxyPort, limit);
    if (!client.handshake() || !client.send(concat({userPasswordGreeting(), loginRequest(), request})))
        return false;
    if (client.readExact(4 + request.size()) != concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(request)}))
        return false;
    return client.send(bytes("ping")) && client.readExact(4) == bytes("ping");
}

/// What a lookup's handler was given, and whether lookup() had returned by then.
struct Outcome
{
    std::optional<error_code> ec;
    std::vector<tcp::endpoint> endpoints;
    bool calledInsideLookup = false;
};

/// A LookupService on an event loop of the test's own, asking a FakeDns;
/// the test thread runs the loop.
class Lookups : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(service.useNameServers({dns.endpoint()})); }

    std::shared_ptr<Outcome> lookup(const std::string& host, std::uint16_t port = 80)
    {
        auto outcome = std::make_shared<Outcome>();
        auto returned = std::make_shared<bool>(false);
        service.lookup(host, port,
                       [outcome, returned](const error_code& ec, tcp::resolver::results_type results) {
                           outcome->ec = ec;
                           outcome->calledInsideLookup = !*returned;
                           for (const auto& entry : results)
                               outcome->endpoints.push_back(entry.endpoint());
                       });
        *returned = true;
        return outcome;
    }

    bool runUntil(auto condition, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
        {
            ioContext.restart();
            ioContext.run_for(10ms);
        }
        return condition();
    }

    FakeDns dns;
    asio::io_context ioContext;
    LookupService& service = asio::use_service<LookupService>(ioContext);
};
} // namespace

TEST_F(Lookups, ResultsErrorsAndWhoIsAsked)
{
    const auto ep = [](const char* address) { return tcp::endpoint(asio::ip::make_address(address), 8080); };
    // 253 bytes is the longest name DNS carries; 255 cannot be sent at all.
    const std::string longest = std::string(63, 'a') + '.' + std::string(63, 'b') + '.' +
                                std::string(63, 'c') + '.' + std::string(56, 'd') + ".test";
    const std::string tooLong = std::string(250, 'a') + ".test";
    struct
    {
        std::string host;
        error_code ec;
        std::vector<tcp::endpoint> endpoints;
        bool askedNameServer;
    } cases[] = {
        {"resolves.test", {}, {ep("127.0.0.1")}, true},
        {"Mixed-Case.TEST", {}, {ep("127.0.0.1")}, true},
        {"first-refuses.test", {}, {ep("127.0.0.2"), ep("127.0.0.1")}, true}, // the server's order
        {"v6-only.test", {}, {ep("::1")}, true},
        {longest, {}, {ep("127.0.0.1")}, true},
        {"nowhere.invalid", asio::error::host_not_found, {}, true},
        {"servfail.test", asio::error::host_not_found_try_again, {}, true},
        {tooLong, asio::error::host_not_found, {}, false},
        {std::string("localhost\0.evil", 15), asio::error::host_not_found, {}, false},
        // Addresses, in the forms getaddrinfo reads without a name server.
        {"127.0.0.1", {}, {ep("127.0.0.1")}, false},
        {"127.1", {}, {ep("127.0.0.1")}, false},
    };
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const auto& c : cases)
        outcomes.push_back(lookup(c.host, 8080));
    // From /etc/hosts, which comes first: whatever loopback addresses it
    // lists for the name, and the name server never hears of it.
    auto local = lookup("localhost", 8080);
    ASSERT_TRUE(runUntil([&] {
        return local->ec &&
               std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->ec.has_value(); });
    }));
    const auto asked = dns.askedNames();
    EXPECT_FALSE(*local->ec);
    EXPECT_FALSE(local->endpoints.empty());
    for (const auto& endpoint : local->endpoints)
        EXPECT_TRUE(endpoint.address().is_loopback() && endpoint.port() == 8080) << endpoint;
    EXPECT_FALSE(local->calledInsideLookup);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "localhost"), 0);

    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.host.substr(0, 40));
        EXPECT_EQ(*outcomes[i]->ec, c.ec) << outcomes[i]->ec->message();
        EXPECT_EQ(outcomes[i]->endpoints, c.endpoints);
        // Every handler runs from the event loop, never inside lookup().
        EXPECT_FALSE(outcomes[i]->calledInsideLookup);
        std::string lowered = c.host;
        for (char& ch : lowered)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::count(asked.begin(), asked.end(), lowered) > 0, c.askedNameServer);
    }
}

TEST_F(Lookups, AThousandHangingLookupsDelayNoOtherAndCostNoThread)
{
    const std::size_t threadsBefore = threadCount();
    constexpr std::size_t hanging = 1000;
    std::vector<std::shared_ptr<Outcome>> hung;
    for (std::size_t i = 0; i < hanging; ++i)
        hung.push_back(lookup(hangingName(i)));
    ASSERT_TRUE(runUntil([&] { return dns.hangingLookups() == hanging; }));
    EXPECT_EQ(threadCount(), threadsBefore);

    // Bounded far below the resolver's timeout: these complete while every
    // hanging lookup still waits.
    auto local = lookup("localhost");
    auto byName = lookup("resolves.test");
    ASSERT_TRUE(runUntil([&] { return local->ec && byName->ec; }, 3s));
    EXPECT_FALSE(*local->ec);
    EXPECT_FALSE(*byName->ec);
    EXPECT_TRUE(std::none_of(hung.begin(), hung.end(), [](const auto& o) { return o->ec.has_value(); }));
    EXPECT_EQ(dns.hangingLookups(), hanging);

    // Answered while the event loop runs, as a name server's answers come.
    std::thread releasing([&] { dns.releaseHangingLookups(); });
    const bool allEnded = runUntil([&] {
        return std::all_of(hung.begin(), hung.end(), [](const auto& o) { return o->ec.has_value(); });
    });
    releasing.join();
    ASSERT_TRUE(allEnded);
    for (const auto& o : hung)
        EXPECT_EQ(*o->ec, asio::error::host_not_found);
}

TEST_F(Lookups, UnansweredLookupIsRetriedThenEndsAsTryAgain)
{
    auto outcome = lookup("hang-0.test");
    // Two tries of 3 s and 6 s; the bound leaves room for a slow machine.
    ASSERT_TRUE(runUntil([&] { return outcome->ec.has_value(); }, 30s));
    EXPECT_EQ(*outcome->ec, asio::error::host_not_found_try_again);
    EXPECT_EQ(outcome->ec->message(), "Host not found (non-authoritative), try again later");
    // A and AAAA, each sent again on the second try: the timer drives c-ares.
    const auto asked = dns.askedNames();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "hang-0.test"), 4);
}

TEST(LookupShutdown, PendingLookupsGoWithTheEventLoopUnanswered)
{
    FakeDns dns;
    auto token = std::make_shared<int>(0);
    std::atomic<int> called{0};
    {
        asio::io_context ioContext;
        auto& service = asio::use_service<LookupService>(ioContext);
        ASSERT_FALSE(service.useNameServers({dns.endpoint()}));
        for (std::size_t i = 0; i < 10; ++i)
            service.lookup(hangingName(i), 80, [token, &called](const error_code&, auto) { ++called; });
        ASSERT_TRUE(waitFor([&] {
            ioContext.restart();
            ioContext.poll();
            return dns.hangingLookups() == 10;
        }));
        // An answered lookup whose handler is still queued when the loop goes.
        service.lookup("localhost", 80, [token, &called](const error_code&, auto) { ++called; });
    }
    EXPECT_EQ(called, 0);
    EXPECT_EQ(token.use_count(), 1); // every handler destroyed, none leaked
}

TEST(Resolution, HangingLookupsHoldUpNoOtherClient)
{
    ProxyRunner proxy;
    LoopbackServer echo(LoopbackServer::echo());

    constexpr std::size_t hanging = 10;
    auto stuck = clientsWithHangingLookups(proxy.port(), hanging);
    ASSERT_TRUE(proxy.dns().waitForHanging(hanging));

    // Meanwhile clients by address and by name are served end to end.
    const Bytes requests[] = {
        connectIpv4({127, 0, 0, 1}, echo.port()),
        connectDomain("localhost", echo.port()),
        connectDomain("resolves.test", echo.port()),
    };
    for (int round = 0; round < 3; ++round)
    {
        for (const auto& request : requests)
        {
            auto client = connectThrough(proxy.port(), request);
            ASSERT_TRUE(client);
            ASSERT_TRUE(client->send(bytes("still served")));
            EXPECT_EQ(client->readExact(12), bytes("still served"));
        }
    }
    EXPECT_EQ(proxy.dns().hangingLookups(), hanging);
    EXPECT_EQ(proxy.count("Host not found (authoritative)"), 0u);

    // One stuck client gives up; its session waits for its lookup to finish.
    stuck.front()->close();

    proxy.dns().releaseHangingLookups();
    for (std::size_t i = 1; i < hanging; ++i)
        EXPECT_TRUE(stuck[i]->closedWithoutReply());
    EXPECT_TRUE(proxy.waitForCount("Host not found (authoritative)", hanging));
    stuck.clear();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
}

TEST(Resolution, AThousandHangingLookupsDelayNoConnectByName)
{
    ProxyRunner proxy;
    LoopbackServer echo(LoopbackServer::echo());
    const std::size_t threadsBefore = threadCount();

    // Sessions whose lookups hang, and more lookups of the proxy's own
    // service beside them: as many as the name server sees, whoever asked.
    constexpr std::size_t sessions = 200;
    constexpr std::size_t hanging = 1000;
    auto stuck = clientsWithHangingLookups(proxy.port(), sessions);
    std::atomic<std::size_t> directDone{0};
    std::atomic<std::size_t> directNotFound{0};
    proxy.onEventLoop([&](asio::io_context& ioContext) {
        auto& lookups = asio::use_service<LookupService>(ioContext);
        for (std::size_t i = sessions; i < hanging; ++i)
            lookups.lookup(hangingName(i), 80, [&](const error_code& ec, auto) {
                directNotFound += ec == asio::error::host_not_found ? 1 : 0;
                ++directDone;
            });
    });
    ASSERT_TRUE(proxy.dns().waitForHanging(hanging));
    EXPECT_EQ(threadCount(), threadsBefore);

    // The old thread pool, all of its threads stuck, made these wait for the
    // resolver's timeout; now they are answered long before.
    EXPECT_TRUE(relaysWithin(proxy.port(), connectDomain("localhost", echo.port()), 3s));
    EXPECT_TRUE(relaysWithin(proxy.port(), connectDomain("resolves.test", echo.port()), 3s));
    EXPECT_EQ(proxy.dns().hangingLookups(), hanging);
    EXPECT_EQ(proxy.count("Host not found (authoritative)"), 0u);
    EXPECT_EQ(directDone, 0u);

    proxy.dns().releaseHangingLookups();
    EXPECT_TRUE(proxy.waitForCount("Host not found (authoritative)", sessions, 20s));
    EXPECT_TRUE(waitFor([&] { return directDone == hanging - sessions; }));
    EXPECT_EQ(directNotFound, hanging - sessions);
    for (auto& client : stuck)
        EXPECT_TRUE(client->closedWithoutReply());
    stuck.clear();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
    EXPECT_EQ(proxy.count("Host not found (authoritative)"), sessions);
}
