#pragma once

// A SOCKS5 client in clear over TCP, as applications talk to the local side
// of tlsocks-connect: blocking, every read and write bounded in time.

#include <chrono>
#include <cstdint>
#include <vector>

class PlainClient
{
public:
    using Bytes = std::vector<std::uint8_t>;

    /// Connects to 127.0.0.1:port; reads and writes give up after `timeout`.
    explicit PlainClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool send(const Bytes& data);
    /// Exactly n bytes, or what came before the end or the time limit.
    Bytes read(std::size_t n);
    /// True when the connection ends (or is reset) with nothing more to read.
    bool ended();
    /// Greeting offering no authentication, then the request; the bytes of
    /// the reply, as many as the request has (nothing when the method
    /// selection is not 05 00).
    Bytes connect(const Bytes& request);

private:
    int fd;
};
