#pragma once

// A plain HTTP/1.1 client for the proxy's metrics endpoint: one request per
// connection, the reply read to the server's close, every read and write
// bounded in time. Loopback only.

#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <string>

namespace http
{
/// What a client got from the server.
struct Reply
{
    std::string raw;
    int status = 0; ///< 0: no well-formed reply
    std::map<std::string, std::string> headers;
    std::string body;

    /// A header field's value, or "" when it is missing.
    std::string header(const std::string& name) const;
};

/// A connection to 127.0.0.1:port whose reads and writes give up after
/// `timeout`; -1 when it fails.
int connectTo(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(15));

/// A loopback connection to `to` from the address `from` (both IPv4 or both
/// IPv6, as text), whose reads and writes give up after `timeout`; -1 when
/// it fails.
int connectFrom(const std::string& from, const std::string& to, std::uint16_t port,
                std::chrono::seconds timeout = std::chrono::seconds(15));

bool sendAll(int fd, const std::string& data);

/// Reads until the server closes (at most 1 MiB); false when the read
/// failed or timed out instead.
bool readToEnd(int fd, std::string& data);

/// The status line, header fields and body of a whole reply.
Reply parse(std::string raw);

/// Sends the request on a new connection to 127.0.0.1:port (then, when
/// asked, ends the sending side) and reads the whole reply; an empty Reply
/// when the server did not close within the time limit.
Reply exchange(std::uint16_t port, const std::string& request, bool halfClose = false);

/// Sends the request on a new connection to `to` and reads until the
/// server ends it, a read fails or `wait` passes (at most 1 MiB): what came,
/// whole or not. The connect is bounded by `wait` too.
std::string fetch(const sockaddr_in& to, const std::string& request, std::chrono::milliseconds wait);

/// "GET path HTTP/1.1" with a Host field and nothing else.
std::string getRequest(const std::string& path);
} // namespace http
