// Name lookups run beside the event loop: a lookup that hangs holds up no
// other client.
#include "support/FakeResolver.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "session/LookupService.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace
{
bool waitFor(auto condition)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Clients that have logged in and asked for hang-0.test, hang-1.test, ...
std::vector<std::unique_ptr<TlsClient>> clientsWithHangingLookups(std::uint16_t port, std::size_t count)
{
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (std::size_t i = 0; i < count; ++i)
    {
        auto client = handshakenClient(port);
        EXPECT_TRUE(client);
        if (!client)
            break;
        EXPECT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(),
                                         connectDomain("hang-" + std::to_string(i) + ".test", 80)})));
        EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
        clients.push_back(std::move(client));
    }
    return clients;
}

/// Releases the hanging lookups however the test ends, before the proxy
/// (whose lookup threads must finish) goes away.
struct ReleaseOnExit
{
    ReleaseOnExit() { holdHangingLookups(); }
    ~ReleaseOnExit() { releaseHangingLookups(); }
};
} // namespace

TEST(Resolution, HangingLookupsHoldUpNoOtherClient)
{
    ProxyRunner proxy;
    ReleaseOnExit release;
    LoopbackServer echo(LoopbackServer::echo());

    constexpr std::size_t hanging = 10;
    auto stuck = clientsWithHangingLookups(proxy.port(), hanging);
    ASSERT_TRUE(waitFor([&] { return hangingLookups() == hanging; }));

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
    EXPECT_EQ(hangingLookups(), hanging);
    EXPECT_EQ(proxy.count("Host not found (authoritative)"), 0u);

    // One stuck client gives up; its session waits for its lookup to finish.
    stuck.front()->close();

    releaseHangingLookups();
    for (std::size_t i = 1; i < hanging; ++i)
        EXPECT_TRUE(stuck[i]->closedWithoutReply());
    EXPECT_TRUE(proxy.waitForCount("Host not found (authoritative)", hanging));
    stuck.clear();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
}

TEST(Resolution, MoreHangingLookupsThanLookupThreadsStillLeaveAddressesServed)
{
    ProxyRunner proxy;
    ReleaseOnExit release;
    LoopbackServer echo(LoopbackServer::echo());

    constexpr std::size_t hanging = 40; // more than the lookup threads
    auto stuck = clientsWithHangingLookups(proxy.port(), hanging);
    ASSERT_TRUE(waitFor([&] { return hangingLookups() >= 32; }));

    auto byAddress = connectThrough(proxy.port(), connectIpv4({127, 0, 0, 1}, echo.port()));
    ASSERT_TRUE(byAddress);
    ASSERT_TRUE(byAddress->send(bytes("ok")));
    EXPECT_EQ(byAddress->readExact(2), bytes("ok"));

    // Queued lookups run once threads are free again.
    releaseHangingLookups();
    EXPECT_TRUE(proxy.waitForCount("Host not found (authoritative)", hanging));
    auto byName = connectThrough(proxy.port(), connectDomain("localhost", echo.port()));
    ASSERT_TRUE(byName);
    stuck.clear();
    byAddress.reset();
    byName.reset();
    EXPECT_TRUE(proxy.waitUntilAllDestroyed());
}

TEST(Resolution, BurstOfLookupsDoesNotQueueBehindAHangingOne)
{
    // The context's lookup threads are joined when it goes, so the hanging
    // lookup is released first.
    asio::io_context ioContext;
    ReleaseOnExit release;
    auto& lookups = asio::use_service<LookupService>(ioContext);
    auto runUntil = [&](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
        {
            ioContext.restart();
            ioContext.run_for(std::chrono::milliseconds(10));
        }
        return condition();
    };

    // One lookup leaves one idle lookup thread behind.
    bool warmedUp = false;
    lookups.lookup("localhost", 80, [&](const error_code&, auto) { warmedUp = true; });
    ASSERT_TRUE(runUntil([&] { return warmedUp; }));

    // Two at once: the second must not wait for the first, which hangs.
    std::optional<error_code> hung;
    std::optional<error_code> resolved;
    lookups.lookup("hang-0.test", 80, [&](const error_code& ec, auto) { hung = ec; });
    lookups.lookup("resolves.test", 80, [&](const error_code& ec, auto) { resolved = ec; });
    ASSERT_TRUE(runUntil([&] { return resolved.has_value(); }));
    EXPECT_FALSE(*resolved);
    EXPECT_FALSE(hung.has_value());

    releaseHangingLookups();
    ASSERT_TRUE(runUntil([&] { return hung.has_value(); }));
    EXPECT_EQ(*hung, asio::error::host_not_found);
}
