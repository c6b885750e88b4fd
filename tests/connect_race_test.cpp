// Connecting to a destination with several addresses: the attempts are
// raced, the families alternating, each next one a quarter of a second after
// the one before or at once when that one failed; an address that never
// answers (a listener whose accept queue is full drops the SYNs) costs the
// delay, not the system's minutes of retries.
#include "net/ConnectRace.hpp"

#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

tcp::endpoint at(const char* address, unsigned short port)
{
    return {asio::ip::make_address(address), port};
}

/// A listener on `address` that accepts nothing and whose queue is full:
/// a connection to it hangs, its SYNs dropped, as to a host that is down.
class SilentListener
{
public:
    explicit SilentListener(const char* address, unsigned short port = 0)
    {
        const tcp::endpoint where = at(address, port);
        listener.open(where.protocol());
        listener.bind(where);
        listener.listen(0);
        // Connections until one is left waiting: the queue is full then.
        for (int i = 0; i < 8; ++i)
        {
            auto& socket = fillers.emplace_back(loop);
            socket.open(where.protocol());
            socket.non_blocking(true);
            const tcp::endpoint to = listener.local_endpoint();
            ::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
            pollfd state{socket.native_handle(), POLLOUT, 0};
            if (::poll(&state, 1, 200) == 0)
                break;
        }
    }

    unsigned short port() const { return listener.local_endpoint().port(); }

private:
    asio::io_context loop;
    tcp::acceptor listener{loop};
    std::vector<tcp::socket> fillers;
};

struct Outcome
{
    error_code ec;
    tcp::endpoint connected;
    Clock::duration took{};
    bool open = false;
};

/// Runs one race to its end (ten seconds at the most).
std::optional<Outcome> race(std::vector<tcp::endpoint> addresses, std::chrono::milliseconds limit = 0ms,
                            bool raced = true)
{
    asio::io_context loop;
    tcp::socket winner(loop);
    std::optional<Outcome> outcome;
    const auto start = Clock::now();
    auto racer = std::make_shared<ConnectRace>(winner, std::move(addresses), raced, limit);
    racer->start([&](const error_code& ec, const tcp::endpoint& connected) {
        outcome = Outcome{ec, connected, Clock::now() - start, winner.is_open()};
    });
    racer.reset();
    loop.run_for(10s);
    return outcome;
}

TEST(ConnectRace, FamiliesAlternateFromTheFirstAddresses)
{
    const auto ordered = ConnectRace::interleave(
        {at("::1", 1), at("::2", 2), at("::3", 3), at("127.0.0.1", 4), at("127.0.0.2", 5)});
    EXPECT_EQ(ordered, (std::vector<tcp::endpoint>{at("::1", 1), at("127.0.0.1", 4), at("::2", 2),
                                                   at("127.0.0.2", 5), at("::3", 3)}));
    const auto v4First = ConnectRace::interleave({at("127.0.0.1", 1), at("::1", 2), at("127.0.0.2", 3)});
    EXPECT_EQ(v4First, (std::vector<tcp::endpoint>{at("127.0.0.1", 1), at("::1", 2), at("127.0.0.2", 3)}));
    EXPECT_TRUE(ConnectRace::interleave({}).empty());
}

TEST(ConnectRace, AnAddressThatNeverAnswersCostsTheDelay)
{
    LoopbackServer open(LoopbackServer::echo(), "127.0.0.1");
    SilentListener silent("::1");
    const auto outcome = race({at("::1", silent.port()), at("127.0.0.1", open.port())});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ec) << outcome->ec.message();
    EXPECT_EQ(outcome->connected, at("127.0.0.1", open.port()));
    EXPECT_TRUE(outcome->open);
    EXPECT_GE(outcome->took, ConnectRace::attemptDelay);
    EXPECT_LT(outcome->took, 1500ms);
}

TEST(ConnectRace, NotRacedTheAddressesAreTriedInTheirOrderEachAfterTheOneBeforeFailed)
{
    // The silent address first: nothing else is tried while it hangs, so
    // only the limit ends it.
    LoopbackServer open(LoopbackServer::echo(), "127.0.0.1");
    SilentListener silent("::1");
    const auto waited = race({at("::1", silent.port()), at("127.0.0.1", open.port())}, 600ms, false);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->ec, asio::error::timed_out);
    EXPECT_EQ(open.accepted(), 0u);
    // A refused one first: the next follows, in the given order, not interleaved.
    std::uint16_t closed = 0;
    {
        LoopbackServer gone(LoopbackServer::closeAtOnce());
        closed = gone.port();
    }
    const auto next = race({at("127.0.0.1", closed), at("127.0.0.2", closed), at("127.0.0.1", open.port())}, 0ms,
                           false);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->ec);
    EXPECT_EQ(next->connected, at("127.0.0.1", open.port()));
}

TEST(ConnectRace, AnAttemptThatFailsStartsTheNextAtOnce)
{
    LoopbackServer open(LoopbackServer::echo(), "::1");
    std::uint16_t closed = 0;
    {
        LoopbackServer gone(LoopbackServer::closeAtOnce());
        closed = gone.port();
    }
    const auto outcome = race({at("127.0.0.1", closed), at("::1", open.port())});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ec);
    EXPECT_EQ(outcome->connected, at("::1", open.port()));
    EXPECT_LT(outcome->took, ConnectRace::attemptDelay);
}

TEST(ConnectRace, EndsWithTheLastErrorOrTheLimit)
{
    std::uint16_t closed = 0;
    {
        LoopbackServer gone(LoopbackServer::closeAtOnce());
        closed = gone.port();
    }
    const auto refused = race({at("127.0.0.1", closed), at("127.0.0.2", closed)});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ec, asio::error::connection_refused);
    EXPECT_FALSE(refused->open);

    SilentListener silent("127.0.0.1");
    const auto timedOut = race({at("127.0.0.1", silent.port())}, 300ms);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->ec, asio::error::timed_out);
    EXPECT_GE(timedOut->took, 300ms);
    EXPECT_LT(timedOut->took, 1500ms);

    const auto none = race({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ec, asio::error::not_found);
}

/// Descriptors this process has open.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(ConnectRace, AttemptsInFlightAreBoundedTheOldestGivingWayToTheNext)
{
    // Twelve addresses that never answer, then one that does: no more than
    // the bound of sockets at any time, and the race still moves on to the
    // last address a delay after the one before.
    asio::io_context loop;
    SilentListener silent("127.0.0.1");
    // Listening, never accepting: a connect completes with no descriptor
    // of this process's own on the other end.
    tcp::acceptor reachable(loop, at("127.0.0.1", 0));
    constexpr std::size_t silentCount = 12;
    std::vector<tcp::endpoint> addresses(silentCount, at("127.0.0.1", silent.port()));
    addresses.push_back(reachable.local_endpoint());

    tcp::socket winner(loop);
    const std::size_t before = openDescriptors();
    std::optional<error_code> ended;
    tcp::endpoint connected;
    auto racer = std::make_shared<ConnectRace>(winner, addresses, true, 0ms);
    racer->start([&](const error_code& ec, const tcp::endpoint& endpoint) {
        ended = ec;
        connected = endpoint;
    });
    std::size_t mostInFlight = 0, mostDescriptors = 0;
    const auto start = Clock::now();
    while (!ended && Clock::now() - start < 8s)
    {
        loop.run_for(20ms);
        if (ended)
            break;
        mostInFlight = std::max(mostInFlight, racer->inFlight());
        mostDescriptors = std::max(mostDescriptors, openDescriptors() - before);
    }
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << ended->message();
    EXPECT_EQ(connected, reachable.local_endpoint());
    EXPECT_EQ(mostInFlight, ConnectRace::maxAttemptsInFlight);
    EXPECT_LE(mostDescriptors, ConnectRace::maxAttemptsInFlight);
    EXPECT_GE(Clock::now() - start, silentCount * ConnectRace::attemptDelay);
}

TEST(ConnectRace, ACancelledRaceCallsNothingAndClosesItsAttempts)
{
    SilentListener silent("127.0.0.1");
    asio::io_context loop;
    tcp::socket winner(loop);
    bool called = false;
    auto racer = std::make_shared<ConnectRace>(
        winner, std::vector<tcp::endpoint>{at("127.0.0.1", silent.port()), at("127.0.0.1", silent.port())}, true,
        0ms);
    racer->start([&](const error_code&, const tcp::endpoint&) { called = true; });
    loop.run_for(400ms); // both attempts under way
    std::weak_ptr<ConnectRace> left = racer;
    racer->cancel();
    racer.reset();
    loop.run_for(200ms);
    EXPECT_FALSE(called);
    EXPECT_TRUE(left.expired()); // no operation holds it any more
}
TEST(ConnectRace, ASessionToANameWhoseIpv6NeverAnswersConnectsOverIpv4)
{
    // dual.test has ::1 and 127.0.0.1; on ::1 the port drops every SYN.
    LoopbackServer echo(LoopbackServer::echo(), "127.0.0.1");
    SilentListener silent("::1", echo.port());
    ProxySettings settings = testSettings();
    settings.raceAddresses = true;
    ProxyRunner proxy(settings);
    const auto start = Clock::now();
    auto client = connectThrough(proxy.port(), connectDomain("dual.test", echo.port()));
    ASSERT_NE(client, nullptr);
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_TRUE(client->send(bytes({0x2A})));
    EXPECT_EQ(client->readExact(1), bytes({0x2A}));
}

TEST(ConnectRace, ASessionToANameOfManySilentAddressesHoldsTheBoundOfSockets)
{
    // many-silent.test has 127.0.2.1-12, whose ports drop every SYN, then
    // 127.0.0.1: one session never holds more than the bound of attempts.
    LoopbackServer echo(LoopbackServer::echo(), "127.0.0.1");
    std::vector<std::unique_ptr<SilentListener>> silent;
    for (int last = 1; last <= 12; ++last)
        silent.push_back(std::make_unique<SilentListener>(("127.0.2." + std::to_string(last)).c_str(), echo.port()));
    ProxySettings settings = testSettings();
    settings.raceAddresses = true;
    ProxyRunner proxy(settings);
    const std::size_t before = openDescriptors();
    std::size_t most = 0;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done)
        {
            most = std::max(most, openDescriptors() - before);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto client = connectThrough(proxy.port(), connectDomain("many-silent.test", echo.port()));
    done = true;
    watch.join();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send(bytes({0x2A})));
    EXPECT_EQ(client->readExact(1), bytes({0x2A}));
    // The attempts, the client's connection at both ends and the one to the
    // echo at both ends.
    EXPECT_LE(most, ConnectRace::maxAttemptsInFlight + 4);
}

TEST(ConnectRace, TheConnectLimitEndsASessionWithHostUnreachable)
{
    SilentListener silent("::1");
    ProxySettings settings = testSettings();
    settings.connectTimeout = 400ms;
    settings.errorReplies = true;
    ProxyRunner proxy(settings);
    auto client = handshakenClient(proxy.port());
    ASSERT_NE(client, nullptr);
    const auto start = Clock::now();
    ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(), connectDomain("v6-only.test",
                                                                                          silent.port())})));
    EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
    const auto reply = client->readExact(10);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[1], 0x04); // host unreachable
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(proxy.waitForCount("Connection timed out", 1));
}
} // namespace
