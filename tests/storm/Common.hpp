#pragma once

// What every mode of tlsocks-storm shares: its options, the proxy it drives,
// and the proxy's figures read from /proc.

#include "Client.hpp"
#include "support/Destination.hpp"


#include <arpa/inet.h>
#include <atomic>
#include <algorithm>
#include <array>
#include <numeric>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace storm
{
using namespace std::chrono_literals;

struct Options
{
    std::map<std::string, std::string> values;

    std::string text(const std::string& name, const std::string& fallback) const
    {
        auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    std::uint64_t number(const std::string& name, std::uint64_t fallback) const
    {
        auto found = values.find(name);
        return found == values.end() ? fallback : std::stoull(found->second);
    }
};

struct Target
{
    sockaddr_in proxy{};
    std::string user;
    std::string password;
    int pid = 0;
    std::string trace;
};

/// The proxy named by --proxy, --user, --password, --pid and --trace.
Target targetFrom(const Options& o);

/// Bytes as "12.3 MB".
std::string mb(double bytes);

void printFigures(const char* label, const ProcessFigures& f);

/// Waits until the proxy has destroyed every session it created and its
/// descriptor count has stopped moving.
ProcessFigures settle(const Target& t, long descriptorsGoal = -1, std::chrono::seconds limit = 30s);

/// 127.0.0.1, in host byte order.
inline std::uint32_t loopback() { return 0x7F000001u; }

/// One whole good session: relay to the echo destination, `bytes` of
/// Pattern(seed) each way checked, close. Empty on success, else why not.
std::string checkedSession(const Target& t, std::uint16_t echoPort, std::uint64_t seed, std::uint64_t bytes);

/// Raises this process's descriptor limit to its hard limit.
void raiseOwnLimit();
} // namespace storm
