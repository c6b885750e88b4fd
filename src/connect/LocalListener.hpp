#pragma once

#include "common/Net.hpp"
#include "connect/ConnectContext.hpp"
#include "net/Listener.hpp"

#include <memory>

/// The local listening socket of tlsocks-connect: each accepted local client
/// becomes a ConnectSession with the listener's shared context.
class LocalListener
{
public:
    /// Opens, binds and listens; throws StartupError ("bind: Address already
    /// in use").
    LocalListener(asio::io_context& ioService, std::shared_ptr<ConnectContext> context);

    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    /// The address actually bound (with the port the kernel chose for port 0).
    tcp::endpoint localEndpoint() const;
    ConnectContext& context() { return *sharedContext; }

private:
    void accept();

    asio::io_context& ioService;
    std::shared_ptr<ConnectContext> sharedContext;
    Listener listener;
};
