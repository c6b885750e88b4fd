/*
 * Answers DNS queries on a loopback UDP port from a fixed table, and can hold back the answers for
 * hang- names until a test releases them. The server thread receives a datagram, parses its
 * question, then looks it up, refuses it or stores it together with the sender's address. The
 * mutex guards the asked names and the held queries, which the test's thread reads and releases. A
 * byte written to a pipe ends the thread.
 */
#include "support/FakeDns.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr std::uint8_t rcodeNoError = 0;
constexpr std::uint8_t rcodeServFail = 2;
constexpr std::uint8_t rcodeNxDomain = 3;
constexpr std::uint8_t rcodeNotImp = 4;
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;

struct Question
{
    std::string name;      // lower case, dotted, no trailing dot
    std::size_t end;       // offset just past QTYPE and QCLASS
    std::uint16_t type;
};

/// The single question of a standard query, or nothing when the message is
/// not one (too short, compressed or cut-off name, several questions).
std::optional<Question> parseQuestion(const std::uint8_t* message, std::size_t size)
{
    // The fixed DNS header is 12 bytes long; bytes 4 and 5 hold the question count, which must be
    // exactly 1.
    if (size < 12 || message[4] != 0 || message[5] != 1)
        return std::nullopt;
    Question question{};
    std::size_t pos = 12;
    // A name is a run of length-prefixed labels ended by a zero length. For dual.test that is 4
    // dual 4 test 0, or 11 bytes from offset 12, so the type starts at 23 and the question ends at
    // 27.
    for (;;)
    {
        if (pos >= size)
            return std::nullopt;
        const std::size_t length = message[pos++];
        if (length == 0)
            break;
        // The top two bits mark a compression pointer, not a length. The second test keeps the
        // copy below inside the message.
        if ((length & 0xC0) != 0 || pos + length > size)
            return std::nullopt;
        if (!question.name.empty())
            question.name += '.';
        // Lower case makes the table independent of the case asked; the response copies the
        // original bytes from the query instead.
        for (std::size_t i = 0; i < length; ++i)
            question.name += static_cast<char>(std::tolower(message[pos + i]));
        pos += length;
    }
    if (pos + 4 > size)
        return std::nullopt;
    question.type = static_cast<std::uint16_t>(message[pos] << 8 | message[pos + 1]);
    question.end = pos + 4;
    return question;
}

// The default, no error and no addresses, means that the name exists but has no record of the
// asked type. That differs from NXDOMAIN, which denies the name altogether.
struct Answer
{
    std::uint8_t rcode = rcodeNoError;
    std::vector<std::vector<std::uint8_t>> addresses; // 4 or 16 bytes each, of the asked type
};

std::vector<std::uint8_t> v4(std::uint8_t last)
{
    return {127, 0, 0, last};
}

std::vector<std::uint8_t> v6Loopback()
{
    std::vector<std::uint8_t> address(16, 0);
    address[15] = 1;
    return address;
}

/// The table; hang-N.test is handled by the caller.
Answer lookUp(const std::string& name, std::uint16_t type)
{
    if (!name.ends_with(".test"))
        return {rcodeNxDomain, {}};
    if (name == "servfail.test")
        return {rcodeServFail, {}};
    if (name == "dual.test")
    {
        Answer answer;
        answer.addresses.push_back(type == typeAaaa ? v6Loopback() : v4(1));
        return answer;
    }
    if (name == "v6-only.test")
    {
        Answer answer;
        if (type == typeAaaa)
            answer.addresses.push_back(v6Loopback());
        return answer;
    }
    // The names below have IPv4 addresses only, so an AAAA query gets an empty success. A .test
    // name without an entry of its own falls through to 127.0.0.1.
    if (type != typeA)
        return {};
    if (name == "first-refuses.test")
        return {rcodeNoError, {v4(2), v4(1)}};
    if (name == "many-silent.test")
    {
        Answer answer;
        for (std::uint8_t last = 1; last <= 12; ++last)
            answer.addresses.push_back({127, 0, 2, last});
        answer.addresses.push_back(v4(1));
        return answer;
    }
    return {rcodeNoError, {v4(1)}};
}

void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

/// The response to a query whose question ends at questionEnd: header,
/// the question as asked, and one record per address.
std::vector<std::uint8_t> response(const std::uint8_t* query, std::size_t questionEnd,
                                   std::uint16_t type, const Answer& answer)
{
    std::vector<std::uint8_t> out(query, query + 2); // ID
    // For example, a standard query with only RD set has 0x01 here and gets 0x85 back.
    out.push_back(static_cast<std::uint8_t>(0x84 | (query[2] & 0x79))); // QR, AA; opcode and RD kept
    out.push_back(static_cast<std::uint8_t>(0x80 | answer.rcode));       // RA
    // The counts of questions, answers, authority and additional records. Anything behind the
    // question in the query is not copied, so the last two are 0.
    put16(out, 1);
    put16(out, static_cast<unsigned>(answer.addresses.size()));
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query + 12, query + questionEnd);
    for (const auto& address : answer.addresses)
    {
        // The two high bits say pointer and the rest is the offset 12, where the question's name
        // starts.
        put16(out, 0xC00C); // the name: a pointer to the question's
        put16(out, type);
        put16(out, 1); // IN
        // The TTL is a 32-bit field, written as a high half of 0 and a low half.
        put16(out, 0);
        put16(out, 60); // TTL
        put16(out, static_cast<unsigned>(address.size()));
        out.insert(out.end(), address.begin(), address.end());
    }
    return out;
}
} // namespace

FakeDns::FakeDns()
{
    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("fake name server: no loopback socket");
    // A thousand lookups started at once send two thousand queries in one
    // burst: room for all of them (above net.core.rmem_max where allowed).
    const int bufferSize = 8 << 20;
    // SO_RCVBUFFORCE needs a privilege; without it, the plain option still applies, capped by the
    // system limit.
    if (::setsockopt(socketFd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0)
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    local = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
    // Started last, because run uses the socket and the pipe at once.
    thread = std::thread([this] { run(); });
}

FakeDns::~FakeDns()
{
    const char stop = 0;
    // The byte wakes poll even when no query arrives. The descriptors are closed only after the
    // join, when run no longer uses them.
    [[maybe_unused]] auto written = ::write(wakeFds[1], &stop, 1);
    thread.join();
    ::close(socketFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

std::string FakeDns::address() const
{
    return "127.0.0.1:" + std::to_string(local.port());
}

std::size_t FakeDns::hangingLookups()
{
    std::lock_guard lock(mutex);
    return hanging.size();
}

bool FakeDns::waitForHanging(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return hanging.size() >= count; });
}

std::vector<std::string> FakeDns::askedNames()
{
    std::lock_guard lock(mutex);
    return asked;
}

void FakeDns::releaseHangingLookups()
{
    std::vector<Held> answerNow;
    {
        std::lock_guard lock(mutex);
        // The flag changes under the lock that answer holds while it tests it, so a query is
        // either in the swapped list or answered at once. Sending happens outside the lock, so the
        // pauses don't block the server thread.
        holding = false;
        hanging.clear();
        answerNow.swap(held);
    }
    // In small batches, as answers from a real server spread out: a burst
    // of thousands at once would overflow the resolver socket's buffer.
    for (std::size_t i = 0; i < answerNow.size(); ++i)
    {
        const Held& h = answerNow[i];
        // Pauses before the 50th, 100th and each further 50th answer, so 200 answers are spread
        // over at least 8 ms.
        if (i % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Only queries that answer has already parsed are held, so the question is present.
        const auto question = parseQuestion(h.query.data(), h.query.size());
        send(response(h.query.data(), question->end, question->type, {rcodeNxDomain, {}}), h.peer.data(),
             static_cast<unsigned>(h.peer.size()));
    }
}

void FakeDns::run()
{
    std::array<std::uint8_t, 4096> buffer;
    for (;;)
    {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the socket, so a stop takes effect even while queries are still queued.
        if (fds[1].revents != 0)
            return;
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        // Poll may report a datagram that the kernel then discards, for instance for a bad
        // checksum; a blocking read would wait there and miss the stop.
        const ssize_t received = ::recvfrom(socketFd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (received <= 0)
            continue;
        answer(buffer.data(), static_cast<std::size_t>(received), &peer, peerSize);
    }
}

void FakeDns::answer(const std::uint8_t* query, std::size_t size, const void* peer, unsigned peerSize)
{
    const auto question = parseQuestion(query, size);
    // The order matters: a parsed question proves that the message has a full header, so byte 2
    // can be read.
    if (!question || (query[2] & 0x80) != 0)
        return; // not a query: no answer
    Answer result;
    if ((query[2] & 0x78) != 0)
        result.rcode = rcodeNotImp; // not a standard query
    else if (question->name.starts_with("hang-") && question->name.ends_with(".test"))
    {
        std::lock_guard lock(mutex);
        asked.push_back(question->name);
        if (holding)
        {
            hanging.insert(question->name);
            held.push_back({std::vector<std::uint8_t>(query, query + size),
                            std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(peer),
                                                      static_cast<const std::uint8_t*>(peer) + peerSize)});
            // The query is stored before the waiters wake, so a test that returns from
            // waitForHanging can release it.
            changed.notify_all();
            return;
        }
        result.rcode = rcodeNxDomain;
    }
    else
    {
        {
            // The name is recorded before the answer is sent, so a client that has its answer
            // finds the name in askedNames.
            std::lock_guard lock(mutex);
            asked.push_back(question->name);
        }
        result = lookUp(question->name, question->type);
    }
    send(response(query, question->end, question->type, result), peer, peerSize);
}

// Both the server thread and releaseHangingLookups call this; each call sends one whole datagram,
// so it needs no lock.
void FakeDns::send(const std::vector<std::uint8_t>& message, const void* peer, unsigned peerSize)
{
    ::sendto(socketFd, message.data(), message.size(), 0, static_cast<const sockaddr*>(peer), peerSize);
}
