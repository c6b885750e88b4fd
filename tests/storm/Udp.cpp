/*
 * Runs the UDP side of a proxy load test on loopback: servers that echo, withhold DNS answers,
 * swallow datagrams or leave TCP connections hanging, and the client that opens a SOCKS5 UDP
 * association over TLS. UdpServers sets the servers up; an Association is then opened through the
 * proxy, and its datagrams travel either as frames in the TLS stream or through a relay port. The
 * echo and the name server each run one worker thread that polls a stop flag, and a mutex guards
 * what the name server's thread shares with its callers. An association has to be opened before it
 * sends or receives.
 */
#include "Udp.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace storm
{
namespace
{
/// As large a receive buffer as root may have: a flood's burst of answers
/// and everyone else's datagrams fit.
void enlargeReceiveBuffer(int fd)
{
    // 8 MiB. The forced option may exceed the system's limit but needs CAP_NET_ADMIN; without that
    // the plain option is tried, which the kernel caps at the limit.
    const int size = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

/// The question's name of a DNS query, in lower case; empty when the query
/// is too short to hold one.
std::string questionName(const Bytes& query, std::size_t& end)
{
    std::string name;
    // Labels start after the 12-byte header, each led by its length. For many-1.test `at` goes 12,
    // 19, 24, where the zero byte stands, and `end` becomes 29.
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0)
    {
        const std::size_t length = query[at];
        // A length above 63 is a compression pointer or reserved, which is not followed here. The
        // second test keeps the copy below inside the query.
        if (length > 63 || at + 1 + length > query.size())
            return {};
        if (!name.empty())
            name += '.';
        for (std::size_t i = 0; i < length; ++i)
            name += static_cast<char>(std::tolower(query[at + 1 + i]));
        at += 1 + length;
    }
    // When the loop ran out of bytes without a zero, `end` lies past the query and the result is
    // empty. The root name also gives an empty result.
    end = at + 1 + 4; // the root label, type and class
    return end <= query.size() ? name : std::string();
}
} // namespace

DatagramEcho::DatagramEcho()
{
    enlargeReceiveBuffer(peer.fd());
    // Started last, once the socket has its buffer. The destructor joins the thread before any
    // member it uses is destroyed.
    worker = std::thread([this] {
        // A tenth of a second at a time, so that destruction is quick.
        while (!stopping)
        {
            sockaddr_in from{};
            const auto datagram = peer.receive(std::chrono::milliseconds(100), &from);
            if (!datagram)
                continue;
            // Counted before the echo is sent, so a client that holds its answer is already in the
            // count.
            ++received;
            // The size goes first: std::equal would read past a datagram shorter than the tag.
            if (datagram->size() >= forbiddenTag.size() &&
                std::equal(forbiddenTag.begin(), forbiddenTag.end(), datagram->begin()))
                ++forbidden;
            peer.sendTo(*datagram, from);
        }
    });
}

DatagramEcho::~DatagramEcho()
{
    // The flag must be set before the join, or the worker would never leave its loop.
    stopping = true;
    worker.join();
}

HeldNameServer::HeldNameServer(std::uint16_t port) : peer("127.0.0.1", port)
{
    enlargeReceiveBuffer(peer.fd());
    worker = std::thread([this] {
        while (!stopping)
        {
            sockaddr_in from{};
            const auto query = peer.receive(std::chrono::milliseconds(100), &from);
            std::size_t end = 0;
            if (!query)
                continue;
            const std::string name = questionName(*query, end);
            if (name.empty())
                continue;
            ++queries;
            // Cut after the question: whatever follows, such as an EDNS record, must not be
            // repeated in a reply whose counts say it is absent.
            const Bytes question(query->begin(), query->begin() + static_cast<std::ptrdiff_t>(end));
            // The type is the first two of the last four bytes, high byte first; 28 is AAAA.
            const bool ipv6 = (question[end - 4] << 8 | question[end - 3]) == 28;
            // These names skip the set below, so asked() does not report them.
            if (std::vector<Bytes> addresses; addressesOf(name, ipv6, addresses))
            {
                answerWith(question, from, ipv6, addresses);
                continue;
            }
            // Held from the insertion through the test of `holding` to the push. Otherwise
            // release() could empty the list in between, and this query would stay unanswered
            // until the next release.
            std::unique_lock lock(mutex);
            names.insert(name);
            changed.notify_all();
            if (holding)
            {
                held.push_back({Bytes(query->begin(), query->begin() + static_cast<std::ptrdiff_t>(end)), from});
                continue;
            }
            // The reply needs no shared state, so hold(), release() and asked() need not wait for
            // the send.
            lock.unlock();
            answer(Bytes(query->begin(), query->begin() + static_cast<std::ptrdiff_t>(end)), from);
        }
    });
}

HeldNameServer::~HeldNameServer()
{
    stopping = true;
    worker.join();
}

void HeldNameServer::hold()
{
    std::lock_guard lock(mutex);
    holding = true;
}

void HeldNameServer::release()
{
    std::vector<Held> answered;
    {
        std::lock_guard lock(mutex);
        holding = false;
        // The swap empties `held` under the lock, so each query is answered once, and the sends
        // happen after the lock is gone.
        answered.swap(held);
    }
    for (const auto& h : answered)
        answer(h.query, h.from);
}

bool HeldNameServer::asked(const std::string& name, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex);
    // The condition is tested before waiting, so a name seen earlier returns at once. Names are
    // not erased, so those of former rounds count too.
    return changed.wait_for(lock, wait, [&] { return names.count(name) != 0; });
}

bool HeldNameServer::addressesOf(const std::string& name, bool ipv6, std::vector<Bytes>& addresses)
{
    // rfind at position 0 is a prefix test. The size test keeps size() - 5 from wrapping below
    // zero.
    if (name.rfind("silent-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0)
    {
        // True with an empty list makes a successful reply without records; false would make the
        // query hang.
        if (ipv6)
            return true;
        // The reply keeps this order: the 24 silent addresses come before the one that can answer.
        for (std::size_t last = 1; last <= silentAddressCount; ++last)
            addresses.push_back(Bytes{127, 0, 2, static_cast<std::uint8_t>(last)});
        addresses.push_back(Bytes{127, 0, 0, 1});
        return true;
    }
    const bool many = name.rfind("many-", 0) == 0;
    if ((!many && name.rfind("refuse-", 0) != 0) || name.size() < 5 || name.compare(name.size() - 5, 5, ".test") != 0)
        return false;
    if (ipv6)
    {
        if (many)
            addresses.push_back(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        return true;
    }
    // Fifteen addresses here and one below, so both kinds of name give sixteen A records.
    for (std::uint8_t last = 2; last <= 16; ++last)
        addresses.push_back(Bytes{127, 0, 0, last});
    addresses.push_back(Bytes{127, 0, 0, static_cast<std::uint8_t>(many ? 1 : 17)});
    return true;
}

void HeldNameServer::answerWith(const Bytes& question, const sockaddr_in& from, bool ipv6,
                                const std::vector<Bytes>& addresses)
{
    Bytes reply = question;
    // The mask 0x79 clears QR, AA and TC from the query's byte before QR and AA are set: 0x01
    // becomes 0x85.
    reply[2] = static_cast<std::uint8_t>(0x84 | (question[2] & 0x79)); // QR, AA, the opcode and RD kept
    reply[3] = 0x80;                                                   // RA, no error
    for (std::size_t i = 4; i < 12; ++i)
        reply[i] = 0;
    reply[5] = 1;
    // One byte is enough, as the longest list has 25 addresses. For silent-1.test that makes 31 +
    // 25 * 16 = 431 bytes, within the classic 512 of DNS over UDP.
    reply[7] = static_cast<std::uint8_t>(addresses.size());
    for (const auto& address : addresses)
    {
        // The question's name (a pointer to it), type, class, a TTL of 0, the address.
        const Bytes record{0xC0, 0x0C, 0, static_cast<std::uint8_t>(ipv6 ? 28 : 1), 0, 1, 0, 0, 0, 0,
                           0,    static_cast<std::uint8_t>(address.size())};
        reply.insert(reply.end(), record.begin(), record.end());
        reply.insert(reply.end(), address.begin(), address.end());
    }
    peer.sendTo(reply, from);
}

void HeldNameServer::answer(const Bytes& question, const sockaddr_in& from)
{
    // The query's header and question, as an answer: NXDOMAIN, no records.
    Bytes reply = question;
    // The same mask as in answerWith(), but AA stays clear: 0x01 becomes 0x81.
    reply[2] = static_cast<std::uint8_t>(0x80 | (question[2] & 0x79)); // QR, the opcode and RD kept
    reply[3] = 0x83;                                                   // RA, NXDOMAIN
    for (std::size_t i = 4; i < 12; ++i)
        reply[i] = 0;
    reply[5] = 1; // one question
    peer.sendTo(reply, from);
}

UdpServers::UdpServers(std::uint16_t nameServerPort) : names(nameServerPort)
{
    if (!echo6.listenOn(0, true))
        throw std::runtime_error("cannot listen on ::1");
    // A bound socket takes datagrams without an ICMP error, unlike the closed ports below, which
    // draw "port unreachable".
    for (int i = 0; i < 20; ++i)
        sinks.push_back(std::make_unique<UdpPeer>("127.0.0.1"));
    // The usual Linux default, kept when the range cannot be read or parsed.
    unsigned low = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        if (std::fscanf(range, "%u", &low) != 1)
            low = 32768;
        std::fclose(range);
    }
    // A port is taken when it can be bound now (nothing listens there).
    for (unsigned port = low - 1; closedPorts.size() < 20 && port > 1024 && port + 200 > low; --port)
    {
        try
        {
            // The bind is the test: it throws for a port in use, and the loop moves on. With `low`
            // at 32768 the candidates run from 32767 down to 32569.
            UdpPeer probe("127.0.0.1", static_cast<std::uint16_t>(port));
            closedPorts.push_back(static_cast<std::uint16_t>(port));
        }
        catch (const std::runtime_error&)
        {
        }
    }
    if (closedPorts.size() < 20)
        throw std::runtime_error("no 20 free UDP ports below the ephemeral range");
}

SilentListener::SilentListener(const std::string& address, std::uint16_t port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 0) != 0)
    {
        // Closed by hand, as the destructor does not run for an object whose constructor throws.
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("cannot listen on " + address);
    }
    // Connections until one is left waiting: the queue is full then.
    for (int i = 0; i < 8; ++i)
    {
        // On Linux a backlog of 0 still admits a completed connection, so the queue has to be
        // filled. Non-blocking, so that connect() returns while the handshake is pending.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0)
            break;
        fillers.push_back(filler);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        pollfd state{filler, POLLOUT, 0};
        // Zero means 200 ms passed without the socket becoming writable: its SYN went unanswered.
        // A filler that did connect stays open to keep its place in the queue.
        if (::poll(&state, 1, 200) == 0)
        {
            // Left waiting: the queue is full. Its attempt would be counted
            // among the proxy's.
            ::close(filler);
            // Removed from the list, or the destructor would close the same descriptor number
            // again.
            fillers.pop_back();
            break;
        }
    }
}

SilentListener::~SilentListener()
{
    for (const int filler : fillers)
        ::close(filler);
    ::close(listener);
}

std::size_t attemptsTowardSilentAddresses(int pid)
{
    // The process's sockets, by inode ("socket:[INODE]").
    std::set<unsigned long> sockets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* fds = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(fds))
        {
            // readlink() writes no terminator; the zeroed array and the size less one supply it.
            char target[64] = {};
            const std::string link = folder + "/" + entry->d_name;
            unsigned long inode = 0;
            // Descriptors of files and pipes fail the pattern, and "." and ".." are not links. If
            // the folder cannot be opened, the set stays empty and the result is 0.
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::sscanf(target, "socket:[%lu]", &inode) == 1)
                sockets.insert(inode);
        }
        ::closedir(fds);
    }
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return 0;
    std::size_t attempts = 0;
    char line[512];
    // "sl local_address rem_address st ...": addresses in hexadecimal, in
    // the host's byte order; state 02 is SYN-SENT.
    while (std::fgets(line, sizeof line, table) != nullptr)
    {
        unsigned remote = 0, remotePort = 0, state = 0;
        unsigned long inode = 0;
        // Starred fields are skipped, leaving four to convert. The table's heading line does not
        // match and is passed over.
        if (std::sscanf(line, " %*u: %*x:%*x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remote, &remotePort, &state,
                        &inode) != 4)
            continue;
        const std::uint32_t address = ntohl(remote);
        if (state == 0x02 && (address >> 8) == 0x7F0002 && sockets.count(inode) != 0)
            ++attempts;
    }
    std::fclose(table);
    return attempts;
}

bool UdpServers::silenceAddresses(std::uint16_t port)
{
    try
    {
        // When one address fails, the listeners made before it stay in `silent`.
        for (std::size_t last = 1; last <= silentAddressCount; ++last)
            silent.push_back(std::make_unique<SilentListener>("127.0.2." + std::to_string(last), port));
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

void UdpServers::newRound()
{
    // `silentWaiting` is left out because it follows clients waiting at this moment, not a total
    // of the round. The servers' own counters keep running as well.
    for (auto* counter : {&streamForms, &relayForms, &rateAtLeast, &rateAtMost, &destinations, &source, &lookup,
                          &unknownSource, &idleEnded})
        *counter = 0;
}

bool Association::open(const Target& t, UdpServers& servers, bool inStreamForm, std::string& why, bool namePort)
{
    if (!openForm(t, inStreamForm, why, namePort))
        return false;
    // openForm() has set `stream` by now, and a refused association does not get here.
    ++(stream ? servers.streamForms : servers.relayForms);
    return true;
}

bool Association::openForm(const Target& t, bool inStreamForm, std::string& why, bool namePort)
{
    stream = inStreamForm;
    Bytes request = socks::udpAssociateInStream();
    if (!stream)
    {
        // Bound before the request is built, so that its port can be named there.
        mine = std::make_unique<UdpPeer>("127.0.0.1");
        request = socks::udpAssociateIpv4({0, 0, 0, 0}, 0);
        if (namePort)
            request = socks::udpAssociateIpv4({127, 0, 0, 1}, mine->port());
    }
    // The comma operator sets `why` and returns false; the failures below use the same form.
    if (!connectTcp(tls, t.proxy))
        return why = "connect", false;
    if (!tls.handshake())
        return why = "TLS handshake", false;
    // Version 5, one method offered, 0x02 for user and password. Greeting, login and request leave
    // in a single write, without waiting for the replies between them.
    Bytes dialogue{0x05, 0x01, 0x02};
    const Bytes login = socks::login(t.user, t.password);
    dialogue.insert(dialogue.end(), login.begin(), login.end());
    dialogue.insert(dialogue.end(), request.begin(), request.end());
    // Two replies read as one: 05 02 picks the method, 01 00 accepts the login.
    if (!tls.send(dialogue) || !tls.receiveExpect({0x05, 0x02, 0x01, 0x00}))
        return why = "method or status reply", false;
    // Ten bytes is the length of a reply with an IPv4 address: four of header, four of address,
    // two of port.
    const auto reply = tls.readExact(10);
    if (!reply)
        return why = "no reply to UDP ASSOCIATE", false;
    if (stream)
    {
        if (*reply != Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0})
            return why = "in-stream association refused", false;
        return true;
    }
    // The relay port is on the address the client reached: 127.0.0.1.
    if (!std::equal(reply->begin(), reply->begin() + 8, Bytes{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1}.begin()))
        return why = "relay port refused or not on 127.0.0.1", false;
    // High byte first: 0x9C 0x40 is port 40000.
    relay = static_cast<std::uint16_t>((*reply)[8] << 8 | (*reply)[9]);
    if (relay == 0)
        return why = "relay port 0", false;
    return true;
}

bool Association::send(const Bytes& datagram)
{
    if (stream)
        return tls.send(socks::frame(datagram));
    return mine->sendTo(datagram, "127.0.0.1", relay);
}

bool Association::sendAll(const std::vector<Bytes>& datagrams)
{
    if (stream)
    {
        // Joined into one buffer, so that the burst goes out in one write.
        Bytes frames;
        for (const auto& d : datagrams)
        {
            const Bytes f = socks::frame(d);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        return tls.send(frames);
    }
    // Stops at the first failure; the datagrams before it have already been sent.
    for (const auto& d : datagrams)
        if (!mine->sendTo(d, "127.0.0.1", relay))
            return false;
    return true;
}

std::optional<Bytes> Association::receive(std::chrono::milliseconds wait)
{
    if (!stream)
    {
        // One deadline for the whole call, so strays do not prolong the wait. Their number is
        // limited too.
        const auto until = Clock::now() + wait;
        for (int strays = 0; strays < 100; ++strays)
        {
            sockaddr_in from{};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // The remainder can turn negative once the deadline has passed, hence the floor of
            // zero.
            auto datagram = mine->receive(std::max(left, std::chrono::milliseconds(0)), &from);
            if (!datagram || (from.sin_addr.s_addr == htonl(loopback()) && ntohs(from.sin_port) == relay))
                return datagram;
        }
        return std::nullopt;
    }
    tls.setTimeout(wait);
    // Each frame starts with its length in two bytes, high byte first: 0x01 0x02 announces 258
    // bytes. Without a length the second read is skipped, and the timeout is still restored.
    auto length = tls.readExact(2);
    auto datagram = length ? tls.readExact(static_cast<std::size_t>((*length)[0]) << 8 | (*length)[1])
                           : std::nullopt;
    tls.setTimeout(std::chrono::seconds(20)); // as connectTcp left it, for the writes
    return datagram;
}

std::string Association::echo(std::uint16_t port, const Bytes& payload, std::chrono::milliseconds wait)
{
    const Bytes header = loopbackHeader(port);
    if (!send(concat({header, payload})))
        return "send datagram";
    // Takes the next datagram, whatever it answers, so replies due from earlier sends must be
    // received before this call.
    const auto answer = receive(wait);
    if (!answer)
        return "no answer from the echo (" + std::to_string(payload.size()) + " bytes)";
    if (*answer != concat({header, payload}))
        return "answer differs from what was sent (" + std::to_string(answer->size()) + " bytes for " +
               std::to_string(header.size() + payload.size()) + ")";
    return {};
}

Bytes loopbackHeader(std::uint16_t port)
{
    return socks::datagramHeaderIpv4({127, 0, 0, 1}, port);
}

Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}
} // namespace storm
