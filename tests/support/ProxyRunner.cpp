/*
 * Runs a ProxyServer inside the test process, with its event loop on a worker thread, and records
 * the trace lines it emits. The trace sink feeds collect(), which appends under the mutex and
 * wakes the waiting methods, so tests follow the server's progress by its lines. Work that must
 * touch the event loop goes through onEventLoop().
 */
#include "support/ProxyRunner.hpp"

#include "common/Trace.hpp"
#include "server/ProxyServer.hpp"
#include "server/TlsContext.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

ProxySettings testSettings(bool allowNoAuth, bool acceptMethodLists)
{
    ProxySettings settings;
    settings.userName = testUser;
    settings.password = testPassword;
    settings.allowNoAuth = allowNoAuth;
    settings.acceptMethodLists = acceptMethodLists;
    return settings;
}

std::string testCertDir()
{
    return TEST_CERT_DIR;
}

ProxyRunner::ProxyRunner(ProxySettings settingsIn, std::optional<TlsFiles> files)
    : settings(std::move(settingsIn))
{
    // Name servers given by the caller are kept; the fake one is used only when there are none.
    if (settings.nameServers.empty())
        settings.nameServers.push_back(fakeDns.endpoint());
    // Installed before the server is built, so lines traced during its construction are collected
    // too.
    setTraceSink([this](std::string_view line) { collect(line); });
    ioContext.emplace();
    const std::string dir = testCertDir();
    // A fallback answers browsers' ALPN offers, as the command line sets it.
    TlsPolicy policy;
    policy.answerHttp = settings.fallback.has_value();
    tlsContext.emplace(makeServerContext(
        files.value_or(TlsFiles{dir + "/server.crt", dir + "/server.key", dir + "/dh2048.pem"}), policy));
    server = std::make_unique<ProxyServer>(
        *ioContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *tlsContext, settings);
    // The server was given port 0, so the real number is read back from it.
    listenPort = server->localEndpoint().port();
    if (auto metrics = server->metricsEndpoint())
        metricsListenPort = metrics->port();
    worker = std::thread([this] { ioContext->run(); });
}

ProxyRunner::~ProxyRunner()
{
    // The loop has to be off its thread before the objects its handlers use are destroyed.
    ioContext->stop();
    worker.join();
    // The order of the daemon's own teardown: listener, TLS context, event
    // loop; the event loop takes every session still pending with it.
    server.reset();
    tlsContext.reset();
    ioContext.reset();
    // Comes last because destroying the sessions can still trace, as waitUntilAllDestroyed()
    // expects of them; the sink captures this and must not outlive the runner.
    setTraceSink({});
}

void ProxyRunner::onEventLoop(const std::function<void(asio::io_context&)>& function)
{
    // The posted lambda refers to locals of this call, which the wait keeps alive. Calling this
    // from the event loop's own thread would deadlock, as the loop could not reach the posted
    // work.
    std::promise<void> done;
    asio::post(*ioContext, [&] {
        function(*ioContext);
        done.set_value();
    });
    done.get_future().wait();
}

void ProxyRunner::collect(std::string_view line)
{
    {
        std::lock_guard lock(mutex);
        collected.emplace_back(line);
    }
    changed.notify_all();
}

std::vector<std::string> ProxyRunner::lines()
{
    std::lock_guard lock(mutex);
    return collected;
}

std::vector<std::string> ProxyRunner::linesFrom(std::size_t index)
{
    std::lock_guard lock(mutex);
    // Guards the iterator arithmetic below: with 3 lines, index 3 or more gives an empty list, and
    // index 1 gives the last two.
    if (index >= collected.size())
        return {};
    return std::vector<std::string>(collected.begin() + static_cast<std::ptrdiff_t>(index),
                                    collected.end());
}

std::vector<std::string> ProxyRunner::lastLines(std::size_t from, std::size_t n)
{
    std::vector<std::string> lines = linesFrom(from);
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

std::size_t ProxyRunner::count(const std::string& line)
{
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(collected.begin(), collected.end(), line));
}

bool ProxyRunner::waitForCount(const std::string& line, std::size_t times,
                               std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // Recounts from the first line on every wake-up, so lines collected before the call count as
    // well; false means the time ran out.
    return changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(collected.begin(), collected.end(), line)) >= times;
    });
}

bool ProxyRunner::waitUntilAllDestroyed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // Compares totals, so 0 and 0 also match: before the first session is created this returns
    // true at once. Wait for a "ProxySession Create" line first when one is expected.
    return changed.wait_for(lock, timeout, [&] {
        return std::count(collected.begin(), collected.end(), "ProxySession Create") ==
               std::count(collected.begin(), collected.end(), "ProxySession Destroy");
    });
}
