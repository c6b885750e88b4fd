// The Prometheus metrics: the exposition text and the HTTP server that
// answers scrapes.
#include "common/StartupError.hpp"
#include "observe/DescriptorGauge.hpp"
#include "observe/Metrics.hpp"
#include "observe/MetricsServer.hpp"
#include "support/HttpClient.hpp"
#include "support/Sockets.hpp"
#include "support/Subprocess.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using Outcome = Metrics::Outcome;

/// Sample lines of an exposition, by what precedes the value
/// ("name{labels}"); comment lines are left out.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t blank = line.rfind(' ');
        if (blank != std::string::npos)
            found[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return found;
}

/// The text without the sample line of one metric.
std::string withoutSample(const std::string& text, const std::string& name)
{
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return text;
    const std::size_t end = text.find('\n', at + 1);
    return text.substr(0, at) + text.substr(end);
}

const std::string histogram = "tlsocks_lookup_duration_seconds";

std::string bucket(const std::string& le)
{
    return histogram + "_bucket{le=\"" + le + "\"}";
}

const std::vector<std::string> bucketBounds = {"0.001", "0.005", "0.01", "0.05", "0.1", "0.5",
                                               "1",     "2.5",   "5",    "10",   "+Inf"};
} // namespace

TEST(Metrics, KnownSequenceGivesExactValues)
{
    Metrics metrics;
    for (int i = 0; i < 5; ++i)
        metrics.sessionOpened();
    metrics.sessionClosed(Outcome::relayed);
    metrics.sessionClosed(Outcome::relayed);
    metrics.sessionClosed(Outcome::refusedLogin);
    metrics.bytesRelayed(100, 2000);
    metrics.bytesRelayed(5, 7);
    metrics.handshakeFailed();
    metrics.handshakeFailed();
    metrics.loginFailed();
    for (int i = 0; i < 3; ++i)
        metrics.lookupStarted();
    metrics.lookupEnded(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i)
        metrics.acceptBackoff();
    for (int i = 0; i < 4; ++i)
        metrics.connectionRefusedByCap();

    const auto values = samples(metrics.render());
    const std::map<std::string, std::string> expected = {
        {"tlsocks_sessions_open", "2"},
        {"tlsocks_sessions_total", "5"},
        {"tlsocks_sessions_ended_total{outcome=\"relayed\"}", "2"},
        {"tlsocks_sessions_ended_total{outcome=\"refused-login\"}", "1"},
        {"tlsocks_sessions_ended_total{outcome=\"timeout\"}", "0"},
        {"tlsocks_bytes_relayed_total{direction=\"client_to_destination\"}", "105"},
        {"tlsocks_bytes_relayed_total{direction=\"destination_to_client\"}", "2007"},
        {"tlsocks_handshakes_failed_total", "2"},
        {"tlsocks_logins_failed_total", "1"},
        {"tlsocks_lookups_in_flight", "2"},
        {histogram + "_count", "1"},
        {histogram + "_sum", "0.020000000"},
        {"tlsocks_accept_backoffs_total", "3"},
        {"tlsocks_connections_refused_by_cap_total", "4"},
    };
    for (const auto& [name, value] : expected)
    {
        ASSERT_TRUE(values.count(name)) << name;
        EXPECT_EQ(values.at(name), value) << name;
    }
}

TEST(Metrics, EveryOutcomeHasItsLabelAndCounter)
{
    const std::vector<std::pair<Outcome, std::string>> labels = {
        {Outcome::relayed, "relayed"},
        {Outcome::refusedGreeting, "refused-greeting"},
        {Outcome::refusedLogin, "refused-login"},
        {Outcome::refusedRule, "refused-rule"},
        {Outcome::refusedRequest, "refused-request"},
        {Outcome::lookupFailed, "lookup-failed"},
        {Outcome::connectFailed, "connect-failed"},
        {Outcome::timeout, "timeout"},
        {Outcome::closedEarly, "closed-early"},
        {Outcome::fallback, "fallback"},
        {Outcome::passthrough, "passthrough"},
        {Outcome::backendFailed, "backend-failed"},
    };
    ASSERT_EQ(labels.size(), static_cast<std::size_t>(Outcome::count));
    // Those of a shared port only when it is shared: the default text stays.
    EXPECT_EQ(Metrics().render().find("outcome=\"fallback\""), std::string::npos);

    Metrics fresh;
    fresh.showSharedPort();
    const auto zero = samples(fresh.render());
    // Each outcome ends a different number of sessions, so a counter that
    // went to the wrong label shows.
    Metrics metrics;
    metrics.showSharedPort();
    for (std::size_t i = 0; i < labels.size(); ++i)
    {
        EXPECT_EQ(Metrics::outcomeLabel(labels[i].first), labels[i].second);
        for (std::size_t n = 0; n <= i; ++n)
        {
            metrics.sessionOpened();
            metrics.sessionClosed(labels[i].first);
        }
    }
    const auto values = samples(metrics.render());
    for (std::size_t i = 0; i < labels.size(); ++i)
    {
        const std::string name = "tlsocks_sessions_ended_total{outcome=\"" + labels[i].second + "\"}";
        ASSERT_TRUE(zero.count(name)) << name;
        EXPECT_EQ(zero.at(name), "0") << name;
        ASSERT_TRUE(values.count(name)) << name;
        EXPECT_EQ(values.at(name), std::to_string(i + 1)) << name;
    }
    EXPECT_EQ(values.at("tlsocks_sessions_open"), "0");
    EXPECT_EQ(values.at("tlsocks_sessions_total"), std::to_string(labels.size() * (labels.size() + 1) / 2));
}

TEST(Metrics, HistogramBucketsAreCumulative)
{
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // Each duration and the first bucket (by index into bucketBounds) it
    // belongs to: a bound includes its own value.
    const std::vector<std::pair<nanoseconds, std::size_t>> observations = {
        {nanoseconds(-5), 0},                       // a clock that went back: no time
        {nanoseconds(0), 0},
        {milliseconds(1), 0},
        {milliseconds(1) + nanoseconds(1), 1},
        {milliseconds(7), 2},
        {milliseconds(100), 4},
        {milliseconds(2500), 7},
        {seconds(3), 8},
        {seconds(10), 9},
        {seconds(11), 10},
        {seconds(100), 10},
    };
    Metrics metrics;
    std::vector<std::uint64_t> expected(bucketBounds.size(), 0);
    std::int64_t sum = 0;
    for (const auto& [duration, first] : observations)
    {
        metrics.lookupStarted();
        metrics.lookupEnded(duration);
        for (std::size_t b = first; b < expected.size(); ++b)
            ++expected[b];
        sum += duration.count() > 0 ? duration.count() : 0;
    }

    const std::string text = metrics.render();
    const auto values = samples(text);
    std::uint64_t previous = 0;
    for (std::size_t b = 0; b < bucketBounds.size(); ++b)
    {
        const std::string name = bucket(bucketBounds[b]);
        ASSERT_TRUE(values.count(name)) << name;
        const std::uint64_t count = std::stoull(values.at(name));
        EXPECT_EQ(count, expected[b]) << name;
        EXPECT_GE(count, previous) << name;
        previous = count;
    }
    EXPECT_EQ(values.at(bucket("+Inf")), std::to_string(observations.size()));
    EXPECT_EQ(values.at(histogram + "_count"), std::to_string(observations.size()));
    char sumText[32];
    std::snprintf(sumText, sizeof sumText, "%lld.%09lld", static_cast<long long>(sum / 1'000'000'000),
                  static_cast<long long>(sum % 1'000'000'000));
    EXPECT_EQ(values.at(histogram + "_sum"), sumText);
    EXPECT_EQ(values.at("tlsocks_lookups_in_flight"), "0");
    // The buckets come in order of their bounds, +Inf last.
    EXPECT_LT(text.find(bucket("2.5")), text.find(bucket("5")));
    EXPECT_LT(text.find(bucket("10")), text.find(bucket("+Inf")));
}

TEST(Metrics, ProcessFiguresComeFromTheSystem)
{
    Metrics metrics;
    const long before = std::stol(samples(metrics.render()).at("tlsocks_open_descriptors"));
    int pipes[2][2];
    ASSERT_EQ(::pipe(pipes[0]), 0);
    ASSERT_EQ(::pipe(pipes[1]), 0);
    // Where the kernel does not report the count cheaply, it comes from a
    // listing at most a second old: up to 5 s are given for it to show.
    auto values = samples(metrics.render());
    for (int i = 0; i < 100 && std::stol(values.at("tlsocks_open_descriptors")) != before + 4; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        values = samples(metrics.render());
    }
    for (auto& ends : pipes)
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    EXPECT_GT(before, 0);
    EXPECT_EQ(std::stol(values.at("tlsocks_open_descriptors")), before + 4);

    // This test process started before now and after the system booted.
    const double start = std::stod(values.at("process_start_time_seconds"));
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(start, now + 1);
    EXPECT_GT(start, 1'000'000'000.0);
}

namespace
{
/// Reads the gauge until it shows `goal`, for at most 5 s; the last reading.
long waitForCount(DescriptorGauge& gauge, long goal)
{
    long count = gauge.read();
    for (int i = 0; i < 250 && count != goal; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = gauge.read();
    }
    return count;
}
} // namespace

TEST(DescriptorGauge, CountsWhatIsOpenWhateverItsSource)
{
    // Where the kernel reports the directory's size, it is the count a
    // listing finds (nothing else in this process opens descriptors now).
    const long size = DescriptorGauge::fromDirectorySize();
    const long listed = DescriptorGauge::byListing();
    EXPECT_GT(listed, 0);
    if (size >= 0)
    {
        EXPECT_EQ(size, listed);
    }

    struct Case
    {
        const char* what;
        DescriptorGauge::Source source;
    };
    const Case cases[] = {
        {"automatic", DescriptorGauge::Source::automatic},
        {"listing", DescriptorGauge::Source::listing},
    };
    for (const Case& c : cases)
    {
        DescriptorGauge gauge(c.source, std::chrono::milliseconds(20));
        const long before = gauge.read();
        ASSERT_GT(before, 0) << c.what;
        int pipes[3][2];
        for (auto& ends : pipes)
            ASSERT_EQ(::pipe(ends), 0) << c.what;
        EXPECT_EQ(waitForCount(gauge, before + 6), before + 6) << c.what;
        for (auto& ends : pipes)
        {
            ::close(ends[0]);
            ::close(ends[1]);
        }
        EXPECT_EQ(waitForCount(gauge, before), before) << c.what;
    }
}

TEST(Metrics, TextPassesThePrometheusParser)
{
    Metrics metrics;
    metrics.sessionOpened();
    metrics.sessionClosed(Outcome::connectFailed);
    metrics.lookupStarted();
    metrics.lookupEnded(std::chrono::milliseconds(3));
    TempDir dir;
    const std::string file = dir.write("metrics.txt", metrics.render());
    const std::string command =
        "/usr/bin/python3 -c \"from prometheus_client.parser import text_string_to_metric_families as p; "
        "import sys; fams=list(p(open(sys.argv[1]).read())); print(len(fams))\" " + file + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (output.size() < 65536 && std::fgets(chunk, sizeof chunk, pipe))
        output += chunk;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // Twelve families: sessions open, total and ended, bytes, handshakes,
    // logins, lookups in flight, the lookup histogram, accept backoffs,
    // refusals by cap, descriptors and the start time.
    EXPECT_EQ(output, "12\n");
}

TEST(Metrics, ProxyHeaderCountersAreShownOnlyBehindABalancer)
{
    Metrics metrics;
    metrics.proxyPeerUntrusted();
    EXPECT_EQ(metrics.render().find("proxy_headers"), std::string::npos);

    metrics.showProxyHeaders();
    metrics.proxyPeerUntrusted();
    for (int i = 0; i < 3; ++i)
        metrics.proxyHeaderInvalid();
    const std::string text = metrics.render();
    const auto values = samples(text);
    EXPECT_EQ(values.at("tlsocks_proxy_headers_refused_total{reason=\"untrusted\"}"), "2");
    EXPECT_EQ(values.at("tlsocks_proxy_headers_refused_total{reason=\"invalid\"}"), "3");
    // Still text a Prometheus parser takes, with the one family more.
    TempDir dir;
    const std::string command =
        "/usr/bin/python3 -c \"from prometheus_client.parser import text_string_to_metric_families as p; "
        "import sys; print(len(list(p(open(sys.argv[1]).read()))))\" " + dir.write("metrics.txt", text) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char output[256] = {};
    const bool read = std::fgets(output, sizeof output, pipe) != nullptr;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_TRUE(read);
    EXPECT_STREQ(output, "13\n");
}

namespace
{
using http::connectFrom;
using http::connectTo;
using http::exchange;
using http::parse;
using http::readToEnd;
using http::Reply;
using http::sendAll;

const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";

/// The status of a scrape once the server has seen earlier clients go: it
/// frees their places when it reads their close, which may come after the
/// next connection. At most 100 tries, 50 ms apart.
int scrapeOnceFree(std::uint16_t port)
{
    int status = 0;
    for (int attempt = 0; attempt < 100 && status == 0; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = exchange(port, scrape).status;
    }
    return status;
}

/// A metrics server on 127.0.0.1, its event loop run by a thread of its own.
class MetricsServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<MetricsServer>(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                 metrics);
        port = server->localEndpoint().port();
        runner = std::thread([this] { loop.run(); });
    }

    void TearDown() override
    {
        asio::post(loop, [this] {
            server->close();
            loop.stop();
        });
        runner.join();
        // Whatever is still pending goes with the event loop.
        server.reset();
    }

    asio::io_context loop;
    Metrics metrics;
    std::unique_ptr<MetricsServer> server;
    std::uint16_t port = 0;
    std::thread runner;
};
} // namespace

TEST_F(MetricsServerTest, ScrapeReturnsTheRenderedText)
{
    metrics.sessionOpened();
    metrics.sessionClosed(Outcome::refusedRule);
    metrics.bytesRelayed(12, 34);
    const Reply reply = exchange(port, scrape);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // The descriptors change as connections come and go; all else is as
    // rendered now.
    const std::string now = metrics.render();
    EXPECT_EQ(withoutSample(reply.body, "tlsocks_open_descriptors"), withoutSample(now, "tlsocks_open_descriptors"));
    EXPECT_GT(std::stol(samples(reply.body).at("tlsocks_open_descriptors")), 0);
    EXPECT_EQ(samples(reply.body).at("tlsocks_sessions_ended_total{outcome=\"refused-rule\"}"), "1");
}

TEST_F(MetricsServerTest, EachRequestGetsItsStatus)
{
    struct Case
    {
        const char* what;
        std::string request;
        int status;
        bool halfClose = false;
    };
    const std::vector<Case> cases = {
        {"query string", "GET /metrics?name[]=up HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"root, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200},
        {"other path", "GET /other HTTP/1.1\r\n\r\n", 404},
        {"longer path", "GET /metricsx HTTP/1.1\r\n\r\n", 404},
        {"path below", "GET /metrics/x HTTP/1.1\r\n\r\n", 404},
        {"post with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"delete", "DELETE / HTTP/1.1\r\n\r\n", 405},
        {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", 405},
        {"no version", "GET /metrics\r\n\r\n", 400},
        {"unknown version", "GET /metrics HTTP/2.0\r\n\r\n", 400},
        {"target without slash", "GET metrics HTTP/1.1\r\n\r\n", 400},
        {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", 400},
        {"empty head", "\r\n\r\n", 400},
        {"field without colon", "GET /metrics HTTP/1.1\r\nnot a field\r\n\r\n", 400},
        {"blank in field name", "GET /metrics HTTP/1.1\r\nHo st: a\r\n\r\n", 400},
        {"control bytes", std::string("G\0T\x01 /metrics HTTP/1.1\r\n\r\n", 26), 400},
        {"head too long, no end", std::string(9000, 'A'), 400},
        {"head too long, with end", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 400},
        {"head cut short", "GET /metr", 400, true},
    };
    for (const Case& c : cases)
    {
        const Reply reply = exchange(port, c.request, c.halfClose);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.raw;
        if (reply.status == 0)
            continue;
        EXPECT_EQ(reply.header("Connection"), "close") << c.what;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << c.what;
        if (c.status == 405)
        {
            EXPECT_EQ(reply.header("Allow"), "GET") << c.what;
        }
        if (c.status == 200 && c.request.find("/metrics") != std::string::npos)
        {
            EXPECT_EQ(reply.body.find("# HELP tlsocks_sessions_open "), 0u) << c.what;
        }
    }
    EXPECT_EQ(exchange(port, scrape).status, 200);
}

TEST_F(MetricsServerTest, SilentClientIsClosedAtTheDeadlineWhileOthersAreServed)
{
    const int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    const Reply reply = exchange(port, scrape);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    // The silent client gets no byte, and the close comes within the read
    // time limit of 15 s.
    char byte;
    const ssize_t n = ::recv(silent, &byte, 1, 0);
    const int readError = errno;
    ::close(silent);
    EXPECT_EQ(n, 0) << std::strerror(readError);
}

namespace
{
/// One scrape from `from`, given 5 s to be answered; its status (0: none).
int scrapeFrom(const std::string& from, std::uint16_t port)
{
    const int fd = connectFrom(from, "127.0.0.1", port, std::chrono::seconds(5));
    if (fd < 0)
        return 0;
    std::string raw;
    const bool ended = sendAll(fd, scrape) && readToEnd(fd, raw);
    ::close(fd);
    return ended ? parse(std::move(raw)).status : 0;
}
} // namespace

TEST_F(MetricsServerTest, IdleConnectionsReopenedAsTheyAreCutKeepNoScrapeWaiting)
{
    // More idle connections than there are places, no more from one address
    // than it may hold, re-opened whenever the server cuts one: every scrape
    // beside them is still answered.
    constexpr std::size_t addresses = 13;
    static_assert(addresses * MetricsServer::maxOpenPerAddress > MetricsServer::maxOpenScrapes + 32);
    auto source = [](std::size_t i) { return "127.0.0." + std::to_string(2 + i % addresses); };
    std::vector<int> idle(addresses * MetricsServer::maxOpenPerAddress, -1);
    int served = 0;
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round)
    {
        for (std::size_t i = 0; i < idle.size(); ++i)
        {
            if (idle[i] >= 0 && !kit::endedByPeer(idle[i]))
                continue;
            if (idle[i] >= 0)
                ::close(idle[i]);
            idle[i] = connectFrom(source(i), "127.0.0.1", port);
            ASSERT_GE(idle[i], 0) << source(i);
        }
        const int status = scrapeFrom("127.0.0.1", port);
        EXPECT_EQ(status, 200) << "round " << round;
        served += status == 200;
    }
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(served, rounds);
}

TEST(MetricsServer, OnePeerHoldsNoMoreThanItsShareOfPlaces)
{
    // Where the server listens, where its peer connects from, and another
    // address of the same peer as the server counts it. An IPv4 client of a
    // dual-stack listener reaches it as an IPv4-mapped IPv6 address.
    struct Case
    {
        const char* what;
        const char* listen;
        const char* connectTo;
        const char* peer;
        const char* otherPeer; ///< nullptr: none to be had on loopback
    };
    const Case cases[] = {
        {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
        {"IPv4 to a dual-stack listener", "::", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
        {"IPv6", "::1", "::1", "::1", nullptr},
    };
    constexpr std::size_t held = MetricsServer::maxOpenPerAddress + 12;
    for (const Case& c : cases)
    {
        asio::io_context loop;
        Metrics metrics;
        std::unique_ptr<MetricsServer> server;
        try
        {
            server = std::make_unique<MetricsServer>(loop, tcp::endpoint(asio::ip::make_address(c.listen), 0),
                                                     metrics);
        }
        catch (const StartupError& e)
        {
            // A machine without IPv6 on loopback: nothing to learn here.
            std::printf("%s: skipped (%s)\n", c.what, e.what());
            continue;
        }
        const std::uint16_t port = server->localEndpoint().port();
        std::thread runner([&loop] { loop.run(); });

        std::vector<int> clients;
        for (std::size_t i = 0; i < held; ++i)
        {
            clients.push_back(connectFrom(c.peer, c.connectTo, port));
            EXPECT_GE(clients.back(), 0) << c.what;
        }
        // A scrape from the same peer takes the place of its oldest idle
        // connection (and, answered, shows that every connection before it
        // was accepted); one from another address takes none of its places.
        auto scrapeFromPeer = [&](const char* from) {
            const int fd = connectFrom(from, c.connectTo, port, std::chrono::seconds(5));
            std::string raw;
            const bool ended = fd >= 0 && sendAll(fd, scrape) && readToEnd(fd, raw);
            if (fd >= 0)
                ::close(fd);
            return ended ? parse(raw).status : 0;
        };
        EXPECT_EQ(scrapeFromPeer(c.peer), 200) << c.what;
        if (c.otherPeer != nullptr)
        {
            EXPECT_EQ(scrapeFromPeer(c.otherPeer), 200) << c.what;
        }
        // The peer's newest connections hold its other places; the older
        // ones gave theirs up as the newer came, and get no answer.
        for (int fd : clients)
            sendAll(fd, scrape);
        std::vector<std::size_t> answered;
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            std::string raw;
            readToEnd(clients[i], raw);
            if (parse(raw).status == 200)
                answered.push_back(i);
            ::close(clients[i]);
        }
        std::vector<std::size_t> newest;
        for (std::size_t i = held - (MetricsServer::maxOpenPerAddress - 1); i < held; ++i)
            newest.push_back(i);
        EXPECT_EQ(answered, newest) << c.what;

        asio::post(loop, [&] {
            server->close();
            loop.stop();
        });
        runner.join();
        server.reset();
    }
}

TEST(MetricsServer, PeersAreGroupedByAddressOrIpv6Prefix)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::1", "::"},
        {"fe80::1%1", "fe80::"},
    };
    for (const auto& [address, group] : cases)
        EXPECT_EQ(MetricsServer::peerGroup(asio::ip::make_address(address)).to_string(), group) << address;
}

TEST_F(MetricsServerTest, KeepsAnsweringAfterAHundredConnectionsAtOnce)
{
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i)
    {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    int answered = 0;
    for (int fd : clients)
    {
        // A connection beyond the cap is closed already: sending may fail.
        std::string raw;
        const bool sent = sendAll(fd, scrape);
        const bool ended = readToEnd(fd, raw);
        EXPECT_TRUE(ended);
        const Reply reply = parse(raw);
        if (sent && reply.status == 200)
            ++answered;
        else
        {
            EXPECT_EQ(raw, "");
        }
        ::close(fd);
    }
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, 100);
    EXPECT_EQ(scrapeOnceFree(port), 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange(port, scrape).status, 200);
}

TEST(MetricsServer, EventLoopGoesCleanlyWithScrapesPending)
{
    std::vector<int> clients;
    {
        asio::io_context loop;
        Metrics metrics;
        MetricsServer server(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), metrics);
        const std::uint16_t port = server.localEndpoint().port();
        std::thread runner([&loop] { loop.run(); });
        // Silent and half-sent connections, then one served scrape: the loop
        // accepts in order, so the others are open scrapes when it stops.
        for (int i = 0; i < 6; ++i)
        {
            const int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            if (i % 2)
            {
                EXPECT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\n"));
            }
            clients.push_back(fd);
        }
        EXPECT_EQ(exchange(port, scrape).status, 200);
        asio::post(loop, [&loop] { loop.stop(); });
        runner.join();
        // The server goes first, then the event loop with the scrapes'
        // handlers still queued.
    }
    // Every connection was closed by the server's side.
    for (int fd : clients)
    {
        std::string raw;
        EXPECT_TRUE(readToEnd(fd, raw));
        EXPECT_EQ(raw, "");
        ::close(fd);
    }
}

TEST(MetricsServer, BusyEndpointIsAStartupError)
{
    asio::io_context loop;
    Metrics metrics;
    MetricsServer first(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), metrics);
    try
    {
        MetricsServer second(loop, first.localEndpoint(), metrics);
        FAIL() << "a second server bound the same endpoint";
    }
    catch (const StartupError& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("metrics listen: ", 0), 0u) << e.what();
    }
}
