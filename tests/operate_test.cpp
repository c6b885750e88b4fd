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
#include <openssl/evp.h>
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

/// Sends SIGHUP and waits until the proxy has reloaded `count` times in all.
bool reload(RunningProxy& proxy, std::size_t count)
{
    if (::kill(proxy.process.pid(), SIGHUP) != 0)
        return false;
    for (int i = 0; i < 200 && occurrences(proxy.process.standardOutput(), "Configuration reloaded") < count; ++i)
        std::this_thread::sleep_for(50ms);
    return occurrences(proxy.process.standardOutput(), "Configuration reloaded") == count;
}

/// A relay through the proxy whose handshake offers `hello`: greeting,
/// login and request in one piece, every answer right. nullptr when the
/// proxy refused it at any step (in TLS 1.3 a refused certificate shows
/// only once the client reads).
std::unique_ptr<TlsClient> relayWith(std::uint16_t port, const TlsHello& hello, const Bytes& request)
{
    auto client = std::make_unique<TlsClient>(port);
    if (!client->handshake(hello) || !client->send(concat({userPasswordGreeting(), loginRequest(), request})))
        return nullptr;
    const auto answers = client->readExact(4 + request.size());
    if (!answers || *answers != concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(request)}))
        return nullptr;
    return client;
}

using Session = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

/// The client's session to offer again; its connection ends with a closure
/// alert, without which the session could not be resumed.
Session keepSession(TlsClient& client)
{
    Session session(client.session(), SSL_SESSION_free);
    client.closeNotifyAndClose();
    return session;
}

/// One line of a ticket key file: the base64 of 80 bytes, each `fill`.
std::string ticketKey(unsigned char fill)
{
    const std::string raw(80, static_cast<char>(fill));
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    encoded.resize(static_cast<std::size_t>(size));
    return encoded;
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

TEST(Reload, ANewRevocationListRefusesTheCertificateToNewConnectionsAndTheOpenOneRelaysOn)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    for (const char* name : {"ca.crt", "ca.key", "client.crl", "client.crt", "client.key", "issued.crt", "issued.key"})
        dir.copy(testCertDir() + "/" + name, name);
    // Shared ticket keys: a ticket from before the reload can still be
    // opened, so only the new list can keep it from being taken.
    ::chmod(dir.write("keys", ticketKey(0xA1) + "\n").c_str(), 0600);
    RunningProxy proxy(dir, {"--reload-on-hup", "--client-ca", "ca.crt", "--client-crl", "client.crl",
                             "--ticket-key-file", "keys"});
    ASSERT_TRUE(proxy.ready);
    const Bytes request = connectIpv4(0x7F000001, echo.port());
    const std::string aliceChain = dir.path() + "/client.crt", aliceKey = dir.path() + "/client.key";
    const TlsHello alice{.certificate = aliceChain.c_str(), .key = aliceKey.c_str()};

    // Alice's first session, then one that resumes it and stays open.
    auto first = relayWith(proxy.port, alice, request);
    ASSERT_TRUE(first);
    const Session earlier = keepSession(*first);
    TlsHello aliceAgain = alice;
    aliceAgain.session = earlier.get();
    auto open = relayWith(proxy.port, aliceAgain, request);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->resumed());

    // Connections accepted before the reload whose handshakes begin after it.
    const std::size_t created = occurrences(proxy.process.standardOutput(), "ProxySession Create");
    std::vector<std::unique_ptr<TlsClient>> early;
    for (int i = 0; i < 3; ++i)
        early.push_back(std::make_unique<TlsClient>(proxy.port));
    for (int i = 0; i < 100 && occurrences(proxy.process.standardOutput(), "ProxySession Create") < created + 3; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(occurrences(proxy.process.standardOutput(), "ProxySession Create"), created + 3);

    // The CA revokes alice's certificate; its new list replaces the old one.
    const std::string ca = "openssl ca -batch -config ca-db/ca.cnf -cert ca.crt -keyfile ca.key ";
    const std::string revoke = "cd '" + dir.path() + "' && cp -r '" + testCertDir() + "/ca-db' . && " + ca +
                               "-revoke client.crt 2>/dev/null && " + ca +
                               "-gencrl -crldays 30 -out new.crl 2>/dev/null && mv new.crl client.crl";
    ASSERT_EQ(std::system(revoke.c_str()), 0);
    ASSERT_TRUE(reload(proxy, 1));

    const std::string otherChain = dir.path() + "/issued.crt", otherKey = dir.path() + "/issued.key";
    const struct
    {
        const char* who;
        TlsHello hello;
        bool served;
    } cases[] = {
        {"alice", alice, false},
        {"alice with her session from before the reload", aliceAgain, false},
        {"another certificate of the CA", {.certificate = otherChain.c_str(), .key = otherKey.c_str()}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.who);
        auto client = relayWith(proxy.port, c.hello, request);
        EXPECT_EQ(client != nullptr, c.served);
        if (client)
        {
            EXPECT_EQ(client->exchange(bytes("new"), 3), bytes("new"));
        }
    }
    // The handshake is judged by the context in force when it begins.
    for (auto& client : early)
    {
        ASSERT_TRUE(client->connected());
        client->handshake(alice);
        EXPECT_TRUE(client->closedWithoutData(5s));
    }
    const std::string refused = "Client certificate refused: revoked\n";
    for (int i = 0; i < 100 && occurrences(proxy.process.standardOutput(), refused) < 5; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(proxy.process.standardOutput(), refused), 5u) << proxy.process.standardOutput();

    const Bytes payload = randomBytes(200000, 7);
    EXPECT_EQ(open->exchange(payload, payload.size()), payload);
}

TEST(Reload, RotatedTicketKeysOpenTheOldTicketsAndTheNewKeySealsFromThenOn)
{
    LoopbackServer echo(LoopbackServer::echo());
    TempDir dir;
    copyIdentity(dir);
    const std::string a = ticketKey(0xA1), b = ticketKey(0xB2);
    auto writeKeys = [&](const std::string& content) {
        const std::string path = dir.write("keys.new", content);
        return ::chmod(path.c_str(), 0600) == 0 && std::rename(path.c_str(), (dir.path() + "/keys").c_str()) == 0;
    };
    ASSERT_TRUE(writeKeys(a + "\n"));
    RunningProxy proxy(dir, {"--reload-on-hup", "--ticket-key-file", "keys"});
    ASSERT_TRUE(proxy.ready);
    const Bytes request = connectIpv4(0x7F000001, echo.port());
    auto open = relayWith(proxy.port, {}, request);
    ASSERT_TRUE(open);

    // Each step: the key file in force, the session a client offers (by the
    // name it was kept under), whether it resumes, and the name its new
    // session is kept under.
    const struct
    {
        std::string keys;
        const char* offers;
        bool resumes;
        const char* keeps;
    } steps[] = {
        {a + "\n", nullptr, false, "sealed under A"},
        // Rotated: A still opens its tickets, B seals the new ones.
        {b + "\n" + a + "\n", "sealed under A", true, "sealed under B"},
        // A retired: only what B sealed opens.
        {b + "\n", "sealed under A", false, nullptr},
        {b + "\n", "sealed under B", true, nullptr},
    };
    std::map<std::pair<std::string, int>, Session> sessions;
    std::string inForce = steps[0].keys;
    std::size_t reloads = 0;
    for (const auto& step : steps)
    {
        if (step.keys != inForce)
        {
            ASSERT_TRUE(writeKeys(step.keys));
            ASSERT_TRUE(reload(proxy, ++reloads));
            inForce = step.keys;
            // No one is cut.
            EXPECT_EQ(open->exchange(bytes("on"), 2), bytes("on"));
        }
        for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION})
        {
            SCOPED_TRACE(std::string(step.offers ? step.offers : "no session") + " in TLS 1." +
                         (version == TLS1_3_VERSION ? "3" : "2") + ", reloads: " + std::to_string(reloads));
            TlsHello hello{.maxVersion = version};
            if (step.offers)
            {
                const auto offered = sessions.find({step.offers, version});
                ASSERT_NE(offered, sessions.end());
                hello.session = offered->second.get();
            }
            auto client = relayWith(proxy.port, hello, request);
            ASSERT_TRUE(client);
            EXPECT_EQ(client->resumed(), step.resumes);
            EXPECT_EQ(client->exchange(bytes("hi"), 2), bytes("hi"));
            if (step.keeps)
                sessions.emplace(std::pair<std::string, int>(step.keeps, version), keepSession(*client));
        }
    }
    const Bytes payload = randomBytes(200000, 8);
    EXPECT_EQ(open->exchange(payload, payload.size()), payload);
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
