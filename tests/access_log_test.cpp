// The access log: one line per session, every field, for each way a session
// ends; and a log nobody reads never holds up a relay.
#include "observe/AccessLog.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
using Fields = std::map<std::string, std::string>;

// A file that can't be opened gives an empty list, because the first getline fails. waitForLine
// relies on this to poll before the log exists.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

/// Waits until the log holds `count` lines; the fields of the last one.
Fields waitForLine(const std::string& path, std::size_t count)
{
    std::vector<std::string> lines;
    // The condition reads the whole file again on each round and stops once enough lines are
    // there. 500 rounds of 20 ms bound the wait at about 10 seconds.
    for (int i = 0; i < 500 && (lines = readLines(path)).size() < count; ++i)
        std::this_thread::sleep_for(20ms);
    // When the wait runs out the map is empty: a caller can test for that, and otherwise at()
    // throws on the first field it asks for.
    if (lines.size() < count)
        return {};
    Fields fields;
    // Index count - 1 picks the line asked for even if more have been added since. Splitting at
    // blanks works because a space inside a value is logged as %20.
    std::istringstream words(lines[count - 1]);
    for (std::string word; words >> word;)
    {
        // Only the first '=' divides key from value, so "user=a%20b%3Dc" gives "user" and
        // "a%20b%3Dc". A word without '=' becomes a key with an empty value, since substr(0, npos)
        // is the whole word.
        const auto equals = word.find('=');
        fields[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    return fields;
}

// Gives a test one proxy and one log. start() has to run before nextLine(), and nextLine() once
// per session in order, since it finds its line by counting.
class AccessLogTest : public ::testing::Test
{
protected:
    void start(ProxySettings settings)
    {
        settings.accessLog = logPath;
        proxy.emplace(std::move(settings));
    }

    /// The fields of the next session's line, once the session has ended.
    Fields nextLine()
    {
        // The session must be over first, so a test drops its client before calling this. It is an
        // EXPECT because a failing ASSERT returns without a value, which a function with a result
        // can't do.
        EXPECT_TRUE(proxy->waitUntilAllDestroyed());
        return waitForLine(logPath, ++expected);
    }

    // Members are destroyed in reverse order, so the proxy goes before the directory that holds
    // its log. logPath is built from dir and must stay declared after it.
    TempDir dir;
    std::string logPath = dir.path() + "/access.log";
    std::optional<ProxyRunner> proxy;
    // Lines asked for so far. It is incremented before use, so the first call waits for one line
    // and the second for two.
    std::size_t expected = 0;
};
} // namespace

TEST_F(AccessLogTest, ARelayedSessionHasEveryFieldAndExactByteCounts)
{
    LoopbackServer::Collected received;
    // One TLS record carries at most 16384 bytes, so this download needs at least 19 of them and
    // the logged count must be a sum over many.
    const Bytes download = randomBytes(300000, 7);
    LoopbackServer source(LoopbackServer::sendThenWait(download));
    start(testSettings());

    // The address is a number with its first byte highest: 0x7F is 127, so this is 127.0.0.1.
    const Bytes request = connectIpv4(0x7F000001, source.port());
    auto client = connectThrough(proxy->port(), request);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(randomBytes(1234, 3)));
    EXPECT_EQ(client->readExact(download.size()), download);
    // The download has been read in full by now, so both counts are final. Dropping the client
    // here is what makes the outcome closed:client.
    client.reset();

    const Fields f = nextLine();
    EXPECT_TRUE(std::regex_match(f.at("time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << f.at("time");
    EXPECT_TRUE(std::regex_match(f.at("client"), std::regex(R"(127\.0\.0\.1:\d+)"))) << f.at("client");
    EXPECT_EQ(f.at("user"), testUser);
    const std::string destination = "127.0.0.1:" + std::to_string(source.port());
    EXPECT_EQ(f.at("dest"), destination);
    // The request held an IP address, not a name, so the address connected to is the same text as
    // the destination.
    EXPECT_EQ(f.at("connected"), destination);
    EXPECT_EQ(f.at("outcome"), "closed:client");
    EXPECT_EQ(f.at("step"), "relay");
    // Only relayed payload counts: the greeting, login and request that the client also sent are
    // not in the 1234.
    EXPECT_EQ(f.at("up"), "1234");
    EXPECT_EQ(f.at("down"), std::to_string(download.size()));
    EXPECT_TRUE(std::regex_match(f.at("ms"), std::regex(R"(\d+)")));
    // No secret: the password appears nowhere in the log.
    for (const auto& line : readLines(logPath))
        EXPECT_EQ(line.find(testPassword), std::string::npos);
}

TEST_F(AccessLogTest, AnIpv6DestinationIsWrittenInBrackets)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    // IPv6 requests are off by default, so without this the session would not reach the relay.
    settings.acceptIpv6Requests = true;
    start(settings);
    // ::ffff:127.0.0.1 as a request carries it: the address as written, compressed.
    const Bytes request = socks5client::connectIpv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                                    echo.port());
    auto client = connectThrough(proxy->port(), request);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(bytes("ping")));
    // Reading the echo before closing proves that the four bytes went through, so "up" can't be
    // logged too early.
    EXPECT_EQ(client->readExact(4), bytes("ping"));
    client.reset();

    const Fields f = nextLine();
    EXPECT_EQ(f.at("dest"), "[::ffff:127.0.0.1]:" + std::to_string(echo.port()));
    EXPECT_EQ(f.at("outcome"), "closed:client");
    EXPECT_EQ(f.at("up"), "4");
}

TEST_F(AccessLogTest, EachWayASessionEndsIsNamedWithItsStep)
{
    LoopbackServer echo(LoopbackServer::echo());
    RefusingPort refusing;
    ProxySettings settings = testSettings();
    // Short, because the "handshake limit" case has to wait it out. The other cases must get
    // through their login within the same second.
    settings.handshakeTimeout = 1s;
    settings.destinationRules.deny("127.0.0.2");
    start(settings);

    // Greeting and login go out in one write together with the request, without waiting for the
    // answers in between.
    const Bytes greetingLogin = concat({userPasswordGreeting(), loginRequest()});
    // `act` drives a fresh client to the end of its session, and `expect` names just the fields
    // worth checking for that ending.
    struct Case
    {
        const char* name;
        std::function<void(TlsClient&)> act;
        Fields expect;
    };
    const std::string echoAt = "127.0.0.1:" + std::to_string(echo.port());
    const Case cases[] = {
        {"no TLS", [](TlsClient& c) { c.sendPlain(bytes({0x16, 0x03, 0x01, 0x00, 0x01, 0x00})); },
         {{"outcome", "error:tls"}, {"step", "handshake"}, {"user", "-"}, {"dest", "-"}}},
        {"refused greeting",
         [](TlsClient& c) { c.handshake(), c.send(bytes({0x05, 0x01, 0x00})), c.closedWithoutReply(); },
         {{"outcome", "refused:greeting"}, {"step", "greeting"}}},
        {"wrong login",
         [](TlsClient& c) {
             // The refused name is still logged, with the space as %20 and '=' as %3D, so it can't
             // be split or pass for another field.
             c.handshake(), c.send(concat({userPasswordGreeting(), loginRequest("a b=c", "x")}));
             c.readExact(2), c.closedWithoutReply();
         },
         {{"outcome", "refused:login"}, {"step", "login"}, {"user", "a%20b%3Dc"}}},
        {"rule",
         [&](TlsClient& c) {
             c.handshake(), c.send(concat({greetingLogin, connectIpv4(0x7F000002, echo.port())}));
             // The four bytes are the method choice and the login status, two bytes each. After
             // them the connection ends without a connect reply.
             c.readExact(4), c.closedWithoutReply();
         },
         {{"outcome", "refused:rule"},
          {"step", "connect"},
          {"dest", "127.0.0.2:" + std::to_string(echo.port())},
          {"connected", "-"}}},
        {"lookup",
         [&](TlsClient& c) {
             // The .invalid top-level domain is reserved and has no hosts, so the lookup fails on
             // any network.
             c.handshake(), c.send(concat({greetingLogin, connectDomain("no-such-name.invalid", 80)}));
             c.readExact(4), c.closedWithoutReply();
         },
         {{"outcome", "error:lookup"}, {"step", "connect"}, {"dest", "no-such-name.invalid:80"}}},
        {"connect refused",
         [&](TlsClient& c) {
             c.handshake(), c.send(concat({greetingLogin, connectIpv4(0x7F000001, refusing.port())}));
             c.readExact(4), c.closedWithoutReply();
         },
         {{"outcome", "error:connection-refused"}, {"step", "connect"}}},
        {"handshake limit",
         [](TlsClient& c) { c.handshake(), c.send(userPasswordGreeting()), c.readExact(2), c.closedWithoutReply(); },
         {{"outcome", "timeout:handshake"}, {"step", "login"}}},
        {"reset mid-relay",
         [&](TlsClient& c) {
             const Bytes request = connectIpv4(0x7F000001, echo.port());
             // An IPv4 connect reply is as long as the request, 10 bytes, so 4 + 10 = 14 bytes are
             // read before the relay begins.
             c.handshake(), c.send(concat({greetingLogin, request})), c.readExact(4 + request.size());
             // The five bytes are read back before the reset, which fixes both counts at 5.
             c.send(bytes("12345")), c.readExact(5);
             c.reset();
         },
         {{"outcome", "closed:client"}, {"step", "relay"}, {"up", "5"}, {"down", "5"}, {"connected", echoAt}}},
        {"destination ends",
         [&](TlsClient& c) {
             // The server lives only inside this lambda, so the client reads to the end before
             // returning and sees the destination's own close.
             LoopbackServer closing(LoopbackServer::closeAtOnce());
             const Bytes request = connectIpv4(0x7F000001, closing.port());
             c.handshake(), c.send(concat({greetingLogin, request})), c.readExact(4 + request.size());
             Bytes rest;
             c.readToEnd(rest);
         },
         {{"outcome", "closed:destination"}, {"step", "relay"}, {"up", "0"}, {"down", "0"}}},
    };
    for (const auto& c : cases)
    {
        {
            // The inner block destroys the client before nextLine() waits for its session to go.
            TlsClient client(proxy->port());
            c.act(client);
        }
        const Fields f = nextLine();
        // Stops the test here, because without this line the counting for later cases would be out
        // of step.
        ASSERT_FALSE(f.empty()) << c.name;
        // A field that is absent compares as "(missing)" instead of throwing, so the failure
        // message still names the case and key.
        for (const auto& [key, value] : c.expect)
            EXPECT_EQ(f.count(key) ? f.at(key) : "(missing)", value) << c.name << ": " << key;
    }
}

TEST(AccessLogOutput, ALogNobodyReadsDropsLinesInsteadOfWaiting)
{
    // A FIFO whose reader does not read: the writer thread blocks on it, the
    // queue fills, and further lines are counted as dropped: write() never
    // waits (were it to, this loop would hang until the test's time limit).
    TempDir dir;
    const std::string fifo = dir.path() + "/access.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With O_NONBLOCK a FIFO opens for reading at once, though nobody writes yet. Having a reader
    // in place also lets the log's own open for writing go ahead.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string line(199, 'a');
    // A line takes 200 bytes with its newline, so this is three queues' worth: a capacity of 2000
    // would give 30 lines.
    const std::size_t written = 3 * AccessLog::queueCapacity / 200;
    std::string all;
    // Declared outside the block because the thread must outlive the log. read() returns 0 only
    // after the log has closed its end, so a join inside the block would hang.
    std::thread drain;
    {
        AccessLog log(fifo);
        for (std::size_t i = 0; i < written; ++i)
            log.write(line);
        // Now the reader reads; the log's end closes when the log goes.
        ::fcntl(reader, F_SETFL, 0);
        // With O_NONBLOCK cleared, read() waits for data. Otherwise an empty pipe would return -1
        // and end the loop early.
        drain = std::thread([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
                all.append(buffer, static_cast<std::size_t>(n));
        });
    }
    // After the join `all` is complete and no other thread touches it.
    drain.join();
    ::close(reader);
    // Whole lines, in order, and counts of the dropped ones: more than one
    // when the writer thread first ran after the queue had filled once.
    std::size_t whole = 0, dropped = 0;
    std::istringstream lines(all);
    for (std::string text; std::getline(lines, text);)
    {
        // A line cut short or mixed with another matches neither this nor the dropped-lines
        // message, and so fails below.
        if (text == line)
        {
            ++whole;
            continue;
        }
        std::size_t count = 0;
        EXPECT_EQ(std::sscanf(text.c_str(), "tlsocks: %zu access log lines dropped", &count), 1)
            << text.substr(0, 80);
        dropped += count;
    }
    EXPECT_GT(dropped, 0u);
    // Each write is accounted for once, either as a whole line or within a dropped count.
    EXPECT_EQ(whole + dropped, written);
}

TEST(AccessLogFormat, NamesAreWrittenAsSentAndDashOnlyMeansNone)
{
    // A client may send any bytes as a user or destination name, "-" among
    // them; only an absent name may read "-".
    struct Case
    {
        std::string user;
        std::string host;
        std::string userField;
        std::string destField;
    };
    // A lone "-" becomes %2D, while "--" stays as it is because it can't be taken for "none". An
    // empty host gives a bare dash without the port, though the port is set.
    const Case cases[] = {
        {"", "", "user=-", "dest=-"},
        {"-", "-", "user=%2D", "dest=%2D:80"},
        {"--", "-.example", "user=--", "dest=-.example:80"},
        {"a b", "x=y", "user=a%20b", "dest=x%3Dy:80"},
    };
    for (const auto& c : cases)
    {
        SessionReport record;
        record.user = c.user;
        record.host = c.host;
        record.port = 80;
        const std::string line = formatAccessRecord(record, std::chrono::system_clock::now());
        // The spaces on both sides make the whole field match: "user=-" would otherwise also be
        // found in "user=--".
        EXPECT_NE(line.find(" " + c.userField + " "), std::string::npos) << line;
        EXPECT_NE(line.find(" " + c.destField + " "), std::string::npos) << line;
    }
}

TEST(AccessLogFormat, CertificatesEndTheLineOnlyWhenAskedFor)
{
    SessionReport record;
    record.certificate = "CN=alice,O=Example Org";
    record.certificateSha256 = std::string(64, 'a');
    record.start = std::chrono::system_clock::now();
    // Captures by reference, so each call formats the record as it then stands. The end equals the
    // start, hence ms=0.
    const auto line = [&] { return formatAccessRecord(record, record.start); };
    // The certificate fields are filled in, but as long as certificateAsked is false neither is
    // written.
    EXPECT_EQ(line().find("cert"), std::string::npos) << line();

    record.certificateAsked = true;
    EXPECT_TRUE(line().ends_with(" ms=0 cert=CN%3Dalice%2CO%3DExample%20Org cert-sha256=" + std::string(64, 'a')))
        << line();
    // Asked for but not presented: both fields stay on the line and read "-".
    record.certificate.clear();
    record.certificateSha256.clear();
    EXPECT_TRUE(line().ends_with(" ms=0 cert=- cert-sha256=-")) << line();
}
