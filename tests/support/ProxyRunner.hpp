#pragma once

#include "common/Net.hpp"
#include "session/ProxySettings.hpp"
#include "server/TlsContext.hpp"
#include "support/FakeDns.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ProxyServer;

/// Test credentials: the configured user name and password.
inline const std::string testUser = "alice";
inline const std::string testPassword = "correct horse";

ProxySettings testSettings(bool allowNoAuth = false, bool acceptMethodLists = false);

/// Directory with the test certificate, key and DH parameters.
std::string testCertDir();

/// The proxy in-process: a real listener on 127.0.0.1 with an ephemeral
/// port, its event loop on one worker thread, and every trace line collected.
/// Unless the settings name other name servers, it asks a FakeDns of its own,
/// so that no test's lookup ever reaches the machine's name servers.
/// Destruction shuts everything down, so sanitizers see every session freed.
class ProxyRunner
{
public:
    /// Without files: the test certificate, key and DH parameters.
    explicit ProxyRunner(ProxySettings settings = testSettings(), std::optional<TlsFiles> files = {});
    ~ProxyRunner();

    std::uint16_t port() const { return listenPort; }
    /// The port of /metrics (with settings that ask for it), else 0.
    std::uint16_t metricsPort() const { return metricsListenPort; }
    /// The name server the proxy asks (unless the settings named others).
    FakeDns& dns() { return fakeDns; }
    /// Runs the function on the event loop's thread and waits for it.
    void onEventLoop(const std::function<void(asio::io_context&)>& function);

    std::vector<std::string> lines();
    std::size_t count(const std::string& line);
    /// Waits until the line has been written at least `times` times.
    bool waitForCount(const std::string& line, std::size_t times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Waits until every session created so far has been destroyed.
    bool waitUntilAllDestroyed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Lines written since the given index.
    std::vector<std::string> linesFrom(std::size_t index);
    /// The last n of the lines written since the given index (all of them
    /// when there are fewer).
    std::vector<std::string> lastLines(std::size_t from, std::size_t n);

private:
    void collect(std::string_view line);

    FakeDns fakeDns;
    ProxySettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> collected;
    std::optional<asio::io_context> ioContext;
    std::optional<ssl::context> tlsContext;
    std::unique_ptr<ProxyServer> server;
    std::uint16_t listenPort = 0;
    std::uint16_t metricsListenPort = 0;
    std::thread worker;
};
