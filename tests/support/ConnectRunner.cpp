/*
 * Runs the listener and its event loop on a private thread, so a test can drive them in-process
 * and read what they report. The context's callback appends each line under the mutex and signals
 * the condition variable on which waitForLines waits. The loop starts only after the listener is
 * bound, and teardown joins the thread before it destroys anything the handlers use.
 */
#include "support/ConnectRunner.hpp"

#include "connect/LocalListener.hpp"
#include "net/PublicKeyPin.hpp"
#include "support/ProxyRunner.hpp"

ConnectSettings testConnectSettings(std::uint16_t serverPort)
{
    ConnectSettings settings;
    settings.serverHost = "127.0.0.1";
    settings.serverName = "localhost";
    settings.serverPort = serverPort;
    settings.userName = testUser;
    settings.password = testPassword;
    settings.pins = {*pin::parse(pin::ofCertificateFile(testCertDir() + "/server.crt"))};
    settings.serverTimeout = std::chrono::seconds(30);
    return settings;
}

ConnectRunner::ConnectRunner(ConnectSettings settings)
{
    settings.listenEndpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    ioContext.emplace();
    context = std::make_shared<ConnectContext>(settings, [this](std::string_view line) {
        {
            std::lock_guard lock(mutex);
            collected.emplace_back(line);
        }
        changed.notify_all();
    });
    listener = std::make_unique<LocalListener>(*ioContext, context);
    // Port 0 in the settings lets the kernel choose, so the real port is read back from the bound
    // listener.
    listenPort = listener->localEndpoint().port();
    worker = std::thread([this] { ioContext->run(); });
}

ConnectRunner::~ConnectRunner()
{
    ioContext->stop();
    worker.join();
    listener.reset();
    ioContext.reset(); // takes every session still pending with it
    context.reset();
}

std::vector<std::string> ConnectRunner::lines()
{
    std::lock_guard lock(mutex);
    return collected;
}

bool ConnectRunner::waitForLines(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return collected.size() >= count; });
}
