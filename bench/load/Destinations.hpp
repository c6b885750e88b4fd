#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

/// The loopback servers the load client talks to through a proxy, and the
/// plain TLS server it talks to directly (the upper bound). They run in a
/// child process of their own, so the client's descriptors and the servers'
/// each get the whole per-process limit and the servers' CPU time is not
/// mixed with the client's.
///
/// Every connection starts with a 9-byte header: one command byte and a
/// 64-bit big-endian count.
///   'S' source: the server sends count bytes, then waits for the close.
///   'K' sink:   the server reads count bytes, answers one byte 'k', then
///               waits for the close.
///   'E' echo:   the server returns every byte it reads (count unused).
namespace destination
{
constexpr std::uint8_t source = 'S';
constexpr std::uint8_t sink = 'K';
constexpr std::uint8_t echo = 'E';
constexpr std::uint8_t sinkDone = 'k';
constexpr std::size_t headerSize = 9;

void encodeHeader(std::uint8_t command, std::uint64_t count, std::uint8_t* out);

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
} // namespace destination
