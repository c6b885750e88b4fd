#pragma once

#include "connect/ConnectContext.hpp"
#include "connect/ConnectSettings.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class LocalListener;

/// tlsocks-connect's settings for a test proxy on 127.0.0.1 at `serverPort`:
/// the test user, the test certificate's key pinned, 30 s for the server leg.
ConnectSettings testConnectSettings(std::uint16_t serverPort);

/// tlsocks-connect in-process: its listener on 127.0.0.1 with an ephemeral
/// port, its event loop on a thread of its own, every failure line
/// collected. Destruction shuts everything down.
class ConnectRunner
{
public:
    /// The settings' listening address is replaced by 127.0.0.1:0.
    explicit ConnectRunner(ConnectSettings settings);
    ~ConnectRunner();

    std::uint16_t port() const { return listenPort; }
    const ConnectStats& stats() const { return context->stats; }

    std::vector<std::string> lines();
    /// Waits until at least `count` failure lines have been written.
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> collected;
    std::optional<asio::io_context> ioContext;
    std::shared_ptr<ConnectContext> context;
    std::unique_ptr<LocalListener> listener;
    std::uint16_t listenPort = 0;
    std::thread worker;
};
