// Operating the running proxy: its metrics, a reload on SIGHUP, a drain on
// SIGTERM and its readiness for the service manager.
#include "support/HttpClient.hpp"
#include "support/LoopbackServer.hpp"
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
/// The value of one sample line ("name{labels} value") of a metrics text.
std::optional<double> sample(const std::string& text, const std::string& series)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0)
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

/// The proxy binary with the test certificate, on a free port, in `dir`.
struct RunningProxy
{
    RunningProxy(const TempDir& dir, std::vector<std::string> extra)
        : port(freePort()), process(tlsocksBinary(), arguments(port, std::move(extra)), dir.path(), environment())
    {
        ready = waitUntilListening(port, [this] { return process.running(); });
    }

    static std::vector<std::string> arguments(std::uint16_t port, std::vector<std::string> extra)
    {
        std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(port), "--name-server",
                                      "127.0.0.1:9"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    static std::vector<std::string> environment()
    {
        std::vector<std::string> env{"TLSOCKS_USER=" + testUser, "TLSOCKS_PASSWORD=" + testPassword};
        if (const char* notify = std::getenv("TEST_NOTIFY_SOCKET"))
            env.push_back(std::string("NOTIFY_SOCKET=") + notify);
        return env;
    }

    std::uint16_t port;
    Subprocess process;
    bool ready = false;
};

/// A copy of the test identity in a directory of its own, so a test may
/// replace the certificate under the running proxy.
void copyIdentity(const TempDir& dir)
{
    for (const char* name : {"server.crt", "server.key", "dh2048.pem"})
        dir.copy(testCertDir() + "/" + name, name);
}

/// A fresh self-signed certificate and key in place of the directory's.
bool newIdentity(const TempDir& dir)
{
    const std::string command = "cd '" + dir.path() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                "-keyout new.key -out new.crt -days 2 -subj /CN=reloaded >/dev/null 2>&1 "
                                "&& mv new.key server.key && mv new.crt server.crt";
    return std::system(command.c_str()) == 0;
}

/// A users file line with a bcrypt hash of the given cost, which takes the
/// time a test needs (--hash-password makes yescrypt of a fixed cost only).
std::string bcryptLine(const std::string& name, const std::string& password, unsigned long cost)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
        return "";
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    return hash == nullptr ? "" : name + ":" + hash + "\n";
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

std::string certificateDigest(std::uint16_t port)
{
    TlsClient client(port);
    return client.handshake() ? client.peerCertificateDigest() : "";
}
} // namespace

TEST(Metrics, CountersMatchWhatTheClientsDidAndAParserTakesThem)
{
    LoopbackServer echo(LoopbackServer::echo());
    ProxySettings settings = testSettings();
    settings.metricsEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    ProxyRunner proxy(settings);
    ASSERT_NE(proxy.metricsPort(), 0);

    for (int i = 0; i < 3; ++i)
    {
        auto client = connectThrough(proxy.port(), connectIpv4(0x7F000001, echo.port()));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->exchange(Bytes(1000, 'x'), 1000), Bytes(1000, 'x'));
    }
    {
        auto client = handshakenClient(proxy.port());
        ASSERT_TRUE(client);
        client->send(concat({userPasswordGreeting(), loginRequest(testUser, "wrong")}));
        client->readExact(2);
        EXPECT_TRUE(client->closedWithoutReply());
    }
    ASSERT_TRUE(proxy.waitUntilAllDestroyed());
    // Scraped while a session is open.
    auto open = connectThrough(proxy.port(), connectIpv4(0x7F000001, echo.port()));
    ASSERT_TRUE(open);
    const std::string response = http::exchange(proxy.metricsPort(), http::getRequest("/metrics")).raw;
    ASSERT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 200);
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);

    EXPECT_EQ(sample(body, "tlsocks_sessions_total"), 5.0);
    EXPECT_EQ(sample(body, "tlsocks_sessions_open"), 1.0);
    EXPECT_EQ(sample(body, "tlsocks_sessions_ended_total{outcome=\"relayed\"}"), 3.0);
    EXPECT_EQ(sample(body, "tlsocks_sessions_ended_total{outcome=\"refused-login\"}"), 1.0);
    EXPECT_EQ(sample(body, "tlsocks_logins_failed_total"), 1.0);
    EXPECT_EQ(sample(body, "tlsocks_bytes_relayed_total{direction=\"client_to_destination\"}"), 3000.0);
    EXPECT_EQ(sample(body, "tlsocks_bytes_relayed_total{direction=\"destination_to_client\"}"), 3000.0);

    TempDir dir;
    const std::string file = dir.write("metrics.txt", body);
    const std::string parse = "/usr/bin/python3 -c \"import sys; from prometheus_client.parser import "
                              "text_string_to_metric_families as p; list(p(open(sys.argv[1]).read()))\" '" +
                              file + "'";
    EXPECT_EQ(std::system(parse.c_str()), 0);
}

TEST(Reload, NewConnectionsGetTheNewFilesAndOpenSessionsKeepRelaying)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    RunningProxy proxy(dir, {"--reload-on-hup"});
    ASSERT_TRUE(proxy.ready);
    const std::string before = certificateDigest(proxy.port);
    ASSERT_FALSE(before.empty());
    auto open = connectThrough(proxy.port, connectIpv4(0x7F000001, echo.port()));
    ASSERT_TRUE(open);

    // A new certificate: new connections see it, the open session goes on.
    ASSERT_TRUE(newIdentity(dir));
    ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
    std::string after;
    for (int i = 0; i < 100 && (after = certificateDigest(proxy.port)) == before; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(after, before);
    EXPECT_FALSE(after.empty());
    const Bytes payload = randomBytes(200000, 5);
    EXPECT_EQ(open->exchange(payload, payload.size()), payload);

    // A broken certificate: one line says so, the last good one stays.
    std::ofstream(dir.path() + "/server.crt") << "not a certificate\n";
    ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
    for (int i = 0; i < 100 && proxy.process.standardError().find("reload failed") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    const std::string errors = proxy.process.standardError();
    EXPECT_NE(errors.find("tlsocks: reload failed, the configuration in force stays: use_certificate_chain_file"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(proxy.process.running());
    EXPECT_EQ(certificateDigest(proxy.port), after);
    EXPECT_EQ(open->exchange(bytes("still"), 5), bytes("still"));
}

TEST(Reload, AUsersFileThatAddsAndRemovesAUserTakesEffectForNewLogins)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    auto writeUsers = [&](const std::vector<std::pair<std::string, std::string>>& users) {
        std::string content;
        for (const auto& [name, password] : users)
        {
            const std::string command = "printf '%s\\n' '" + password + "' | '" + tlsocksBinary() +
                                        "' --hash-password '" + name + "'";
            FILE* pipe = ::popen(command.c_str(), "r");
            char line[512] = {};
            if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr)
                return false;
            ::pclose(pipe);
            content += line;
        }
        const std::string path = dir.write("users.new", content);
        ::chmod(path.c_str(), 0600);
        return std::rename(path.c_str(), (dir.path() + "/users").c_str()) == 0;
    };
    ASSERT_TRUE(writeUsers({{"carol", "carol-secret"}}));
    RunningProxy proxy(dir, {"--users-file", "users", "--reload-on-hup"});
    ASSERT_TRUE(proxy.ready);

    auto logsIn = [&](const std::string& name, const std::string& password) {
        auto client = handshakenClient(proxy.port);
        if (!client || !client->send(concat({userPasswordGreeting(), loginRequest(name, password)})))
            return false;
        return client->readExact(4) == bytes({0x05, 0x02, 0x01, 0x00});
    };
    EXPECT_TRUE(logsIn("carol", "carol-secret"));
    EXPECT_FALSE(logsIn("dave", "dave-secret"));

    ASSERT_TRUE(writeUsers({{"dave", "dave-secret"}}));
    ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
    bool daveIn = false;
    for (int i = 0; i < 100 && !(daveIn = logsIn("dave", "dave-secret")); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(daveIn);
    EXPECT_FALSE(logsIn("carol", "carol-secret"));
}

TEST(Reload, ReadingTheUsersFileNeverHoldsUpSessionsAndSignalsMeanwhileFoldIntoOne)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    // Each reading of the file checks one hash of this cost: a good part of
    // a second, during which the event loop must go on serving.
    const std::string line = bcryptLine("carol", "carol-secret", 13);
    ASSERT_FALSE(line.empty());
    ::chmod(dir.write("users", line).c_str(), 0600);
    RunningProxy proxy(dir, {"--users-file", "users", "--reload-on-hup"});
    ASSERT_TRUE(proxy.ready);

    for (int i = 0; i < 5; ++i)
    {
        ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
        std::this_thread::sleep_for(2ms);
    }
    // The single user's login needs no hash: the session is served while
    // the first reload still reads.
    auto client = connectThrough(proxy.port, connectIpv4(0x7F000001, echo.port()));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->exchange(bytes("hi"), 2), bytes("hi"));
    EXPECT_EQ(occurrences(proxy.process.standardOutput(), "Configuration reloaded"), 0u)
        << "the session waited for a reload";

    // The first reload, then one for the four signals that came during it.
    for (int i = 0; i < 300 && occurrences(proxy.process.standardOutput(), "Configuration reloaded") < 2; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occurrences(proxy.process.standardOutput(), "Configuration reloaded"), 2u);
    EXPECT_EQ(client->exchange(bytes("still"), 5), bytes("still"));
}

TEST(Drain, ASecondSignalStopsAtOnce)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    RunningProxy proxy(dir, {"--drain-seconds", "60"});
    ASSERT_TRUE(proxy.ready);
    auto open = connectThrough(proxy.port, connectIpv4(0x7F000001, echo.port()));
    ASSERT_TRUE(open);

    ASSERT_EQ(::kill(proxy.process.pid(), SIGTERM), 0);
    for (int i = 0; i < 100 && proxy.process.standardError().find("to end") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(proxy.process.standardError().find("1 sessions get up to 60 s to end"), std::string::npos);
    // The drain would wait for the open session; Ctrl-C again stops it.
    ASSERT_EQ(::kill(proxy.process.pid(), SIGINT), 0);
    EXPECT_EQ(proxy.process.wait(10s), 0);
    EXPECT_NE(proxy.process.standardError().find("tlsocks: stopping now; 1 sessions cut"), std::string::npos)
        << proxy.process.standardError();
}

TEST(Drain, ADownloadInProgressEndsWholeAfterSigtermAndNewClientsAreRefused)
{
    // 64 MiB, sent in one go: it is still on its way when the signal comes.
    const Bytes download = randomBytes(64 << 20, 9);
    LoopbackServer source(LoopbackServer::sendThenWait(download));
    TempDir dir;
    copyIdentity(dir);
    RunningProxy proxy(dir, {"--drain-seconds", "20"});
    ASSERT_TRUE(proxy.ready);
    auto client = connectThrough(proxy.port, connectIpv4(0x7F000001, source.port()));
    ASSERT_TRUE(client);
    const auto first = client->readExact(1 << 20);
    ASSERT_TRUE(first);

    ASSERT_EQ(::kill(proxy.process.pid(), SIGTERM), 0);
    bool closed = false;
    for (int i = 0; i < 100 && !(closed = !listening(proxy.port)); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(closed) << "the listener is still open";
    const auto rest = client->readExact(download.size() - first->size());
    ASSERT_TRUE(rest);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), download.begin()));
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), download.begin() + static_cast<long>(first->size())));
    client.reset(); // the session ends: the drain is over
    EXPECT_EQ(proxy.process.wait(20s), 0);
}

TEST(Readiness, TheServiceManagerHearsReadyAndTheReload)
{
    TempDir dir;
    copyIdentity(dir);
    const std::string socketPath = dir.path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setenv("TEST_NOTIFY_SOCKET", socketPath.c_str(), 1);
    RunningProxy proxy(dir, {"--reload-on-hup"});
    ::unsetenv("TEST_NOTIFY_SOCKET");
    ASSERT_TRUE(proxy.ready);

    auto next = [fd] {
        char message[512];
        const ssize_t n = ::recv(fd, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : std::string("(nothing)");
    };
    EXPECT_EQ(next(), "READY=1");
    ASSERT_EQ(::kill(proxy.process.pid(), SIGHUP), 0);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    ::close(fd);
}
