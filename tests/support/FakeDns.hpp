#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

/// A name server on 127.0.0.1 (UDP, an ephemeral port, a thread of its own)
/// that answers from a fixed table, so that no lookup of a test ever leaves
/// the machine. Names are matched without regard to case:
///   first-refuses.test  -> A 127.0.0.2, then A 127.0.0.1, in that order
///   many-silent.test    -> A 127.0.2.1 to 127.0.2.12, then A 127.0.0.1
///   v6-only.test        -> AAAA ::1, no A
///   dual.test           -> AAAA ::1 and A 127.0.0.1
///   servfail.test       -> SERVFAIL
///   hang-N.test         -> no answer until releaseHangingLookups(); NXDOMAIN after
///   NAME.test           -> A 127.0.0.1, no AAAA (NOERROR without an answer)
///   anything else       -> NXDOMAIN
class FakeDns
{
public:
    /// Binds the socket and starts answering.
    FakeDns();
    /// Stops the thread and closes the socket.
    ~FakeDns();

    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    /// Where to send queries, as the settings and --name-server take it.
    boost::asio::ip::udp::endpoint endpoint() const { return local; }
    /// "127.0.0.1:PORT".
    std::string address() const;

    /// Distinct hang-N.test names asked and not answered yet.
    std::size_t hangingLookups();
    /// Waits until at least `count` distinct hang-N.test names have been asked.
    bool waitForHanging(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Answers every held hang-N.test query with NXDOMAIN now (a thousand
    /// take some 40 ms), and any later one at once, such as a retry.
    void releaseHangingLookups();
    /// Every name asked so far, in lower case, once per query received.
    std::vector<std::string> askedNames();

private:
    struct Held
    {
        std::vector<std::uint8_t> query;
        std::vector<std::uint8_t> peer; // sockaddr bytes
    };

    void run();
    void answer(const std::uint8_t* query, std::size_t size, const void* peer, unsigned peerSize);
    void send(const std::vector<std::uint8_t>& message, const void* peer, unsigned peerSize);

    int socketFd = -1;
    int wakeFds[2] = {-1, -1};
    boost::asio::ip::udp::endpoint local;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true;
    std::set<std::string> hanging;
    std::vector<Held> held;
    std::vector<std::string> asked;
    std::thread thread;
};
