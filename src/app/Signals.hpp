#pragma once

#include "app/CommandLine.hpp"
#include "common/Net.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

class ProxyServer;

/// Tells the service manager how the proxy is doing (sd_notify): "READY=1",
/// "RELOADING=1", "STOPPING=1". Does nothing when not started by one.
void notifyServiceManager(const char* state);

/// What the operator's signals do to the running proxy. With
/// --reload-on-hup, SIGHUP reads the command line, the credentials, the
/// users file and the TLS files again and gives them to the connections that
/// follow; a bad new configuration is reported in one line on standard error
/// and the old one stays. With --drain-seconds, SIGTERM and SIGINT close the
/// listener, give open sessions that long to end, then stop the event loop.
/// Without these options the signals keep their default actions.
class OperatorSignals
{
public:
    /// `reread` parses the command line and the environment again.
    OperatorSignals(asio::io_context& loop, ProxyServer& server, const StartupOptions& options,
                    std::function<StartupOptions()> reread);

private:
    void awaitReload();
    void reload();
    void awaitStop();
    void drain(std::chrono::steady_clock::time_point deadline);

    asio::io_context& loop;
    ProxyServer& server;
    std::function<StartupOptions()> reread;
    asio::signal_set hangUp;
    asio::signal_set stop;
    asio::steady_timer drainTimer;
    std::chrono::seconds drainLimit;
};
