#include "policy/HostAddresses.hpp"

#include "common/ClientKey.hpp"
#include "common/StartupError.hpp"

#include <algorithm>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
/// Notifications read at one check at most; whatever is still queued keeps
/// the list marked as changed, so the next check reads it again.
constexpr int maxNotificationsPerCheck = 64;

/// The address as the list keeps it: IPv4 written in its mapped IPv6 form is
/// the IPv4 address, so both spellings compare equal.
asio::ip::address plain(const asio::ip::address& address)
{
    return clientKey(address, 128);
}

/// The addresses getifaddrs lists now, each once, with the broadcast
/// addresses of the IPv4 networks, plus `listen` unless it is unspecified;
/// or the errno of the failure.
int readInterfaces(const asio::ip::address& listen, std::vector<asio::ip::address>& addresses)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return errno;
    addresses.clear();
    auto add = [&](const asio::ip::address& address) {
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET)
        {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const std::uint32_t own = ntohl(in->sin_addr.s_addr);
            add(asio::ip::address_v4(own));
            // The network's broadcast address reaches every host on it, this
            // one too: the one configured (the address itself when none is),
            // and the one its mask gives, which the neighbours may take as
            // broadcast whatever this host was told. A point-to-point link
            // names its peer in that place instead.
            if ((entry->ifa_flags & IFF_POINTOPOINT) == 0 && entry->ifa_broadaddr != nullptr &&
                entry->ifa_broadaddr->sa_family == AF_INET)
            {
                const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
                add(asio::ip::address_v4(ntohl(broadcast->sin_addr.s_addr)));
            }
            if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                const std::uint32_t hostBits = ~ntohl(mask->sin_addr.s_addr);
                // A /31 or /32 has no broadcast address (RFC 3021).
                if (hostBits > 1)
                    add(asio::ip::address_v4(own | hostBits));
            }
        }
        else if (entry->ifa_addr->sa_family == AF_INET6)
        {
            // The zone is left out: rules compare addresses alone.
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            add(asio::ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    if (!listen.is_unspecified())
        add(plain(listen));
    return 0;
}

/// A non-blocking rtnetlink socket that the kernel tells of every IPv4 and
/// IPv6 address added or removed, or -1 when none can be opened.
int openNotifications()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

HostAddresses::HostAddresses(const asio::ip::address& listen)
    : listen(listen), notifications(openNotifications()), live(true)
{
    // The socket is subscribed before the first read: a change made while
    // the list is being read leaves a notification behind, and the next
    // check reads the list again.
    std::vector<asio::ip::address> found;
    if (const int error = readInterfaces(listen, found); error != 0)
    {
        if (notifications >= 0)
            close(notifications);
        throw StartupError("getifaddrs", error_code(error, boost::system::system_category()));
    }
    keep(std::move(found));
}

HostAddresses::HostAddresses(std::vector<asio::ip::address> addresses)
{
    keep(std::move(addresses));
}

HostAddresses::~HostAddresses()
{
    if (notifications >= 0)
        close(notifications);
}

void HostAddresses::keep(std::vector<asio::ip::address> found) const
{
    for (auto& address : found)
        address = plain(address);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    addresses = std::move(found);
}

bool HostAddresses::drainNotifications() const
{
    bool changed = false;
    for (int read = 0; read < maxNotificationsPerCheck; ++read)
    {
        // What a notification says does not matter: any of them means the
        // list is read again, which is simpler than applying each one and
        // cannot drift from what the system holds.
        char message[512];
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(notifications, message, sizeof message, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length >= 0)
        {
            // Only the kernel speaks for the address groups; a message from
            // another process is no reason to read the list.
            if (from.nl_pid == 0)
                changed = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return changed;
        // ENOBUFS: notifications were lost, so anything may have changed;
        // any other error leaves it just as unknown.
        return true;
    }
    return true;
}

bool HostAddresses::contains(const asio::ip::address& address) const
{
    const std::lock_guard lock(mutex);
    if (live && (notifications < 0 || drainNotifications() || unknown))
    {
        std::vector<asio::ip::address> found;
        unknown = readInterfaces(listen, found) != 0;
        if (!unknown)
            keep(std::move(found));
    }
    if (unknown)
        return true;
    return std::binary_search(addresses.begin(), addresses.end(), plain(address));
}

std::vector<asio::ip::address> HostAddresses::list(const asio::ip::address& listen)
{
    std::vector<asio::ip::address> addresses;
    if (const int error = readInterfaces(listen, addresses); error != 0)
        throw StartupError("getifaddrs", error_code(error, boost::system::system_category()));
    return addresses;
}
