#pragma once

#include "app/CommandLine.hpp"
#include "common/Net.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <thread>

class ProxyServer;

/// Tells the service manager how the proxy is doing (sd_notify): "READY=1",
/// "RELOADING=1", "STOPPING=1". Does nothing when not started by one.
void notifyServiceManager(const char* state);

/// What the operator's signals do to the running proxy. With
/// --reload-on-hup, SIGHUP reads the command line, the credentials, the
/// users file and the TLS files again and gives them to the connections that
/// follow; a bad new configuration is reported in one line on standard error
/// and the old one stays. The reading (users file hashes included) runs on a
/// thread of its own, never on an event loop; SIGHUPs that arrive while one
/// runs fold into one more reload after it. With --drain-seconds, SIGTERM and
/// SIGINT close the listener, give open sessions that long to end, then stop
/// the event loop; a second SIGTERM or SIGINT during the drain stops it at
/// once. Without these options the signals keep their default actions.
class OperatorSignals
{
public:
    /// `reread` parses the command line and the environment again.
    OperatorSignals(asio::io_context& loop, ProxyServer& server, const StartupOptions& options,
                    std::function<StartupOptions()> reread);
    /// Waits for a reload still reading its files.
    ~OperatorSignals();

    OperatorSignals(const OperatorSignals&) = delete;
    OperatorSignals& operator=(const OperatorSignals&) = delete;

private:
    /// What a reload read, off the event loop: the options and their TLS
    /// context, or why they cannot be used.
    struct Reread;

    void awaitReload();
    void reload();
    /// Back on the event loop: puts what was read in force.
    void finishReload(const std::shared_ptr<Reread>& reread);
    void awaitStop();
    void awaitSecondStop();
    void drain(std::chrono::steady_clock::time_point deadline);

    asio::io_context& loop;
    ProxyServer& server;
    std::function<StartupOptions()> reread;
    asio::signal_set hangUp;
    asio::signal_set stop;
    asio::steady_timer drainTimer;
    std::chrono::seconds drainLimit;
    /// The thread of the last reload's reading.
    std::thread reader;
    bool reloading = false;
    bool reloadAgain = false;
};
