#pragma once

#include "support/Destination.hpp"

#include <cstdint>
#include <string>
#include <sys/types.h>

/// The servers the load client talks to: the tests' commanded destination
/// behind the proxy (every connection starts with a header that says source,
/// sink or echo; see `command`), and a plain TLS server that answers the same
/// headers, which the client talks to directly (the upper bound). They run in
/// a child process of their own, so the client's descriptors and the
/// servers' each get the whole per-process limit and the servers' CPU time
/// is not mixed with the client's.
namespace servers
{
struct Servers
{
    pid_t pid = -1;
    std::uint16_t plainPort = 0; ///< 127.0.0.1, the destination behind a proxy
    std::uint16_t tlsPort = 0;   ///< 127.0.0.1, the direct TLS server (0: not started)
};

/// Forks the server process; with a certificate and key it also runs the
/// direct TLS server. Call before starting any thread.
Servers start(const std::string& certificate, const std::string& privateKey);

/// Ends the server process.
void stop(const Servers& servers);
} // namespace servers
