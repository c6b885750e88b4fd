#pragma once

// The addresses of this host, which the `private` destination rule covers
// so that no client can make the proxy connect to itself. They are judged
// as they are when a connect is made, not as they were at start-up: an
// address added later (`ip addr add`, a new IPv6 address from the router)
// would otherwise reach every service bound to 0.0.0.0 or ::.

#include "common/Net.hpp"

#include <mutex>
#include <vector>

/// The host's own addresses, and the broadcast addresses of its IPv4
/// networks, which reach it as well. Built either to follow the system's list
/// (rtnetlink address notifications, with getifaddrs re-read after each) or
/// from a fixed list. Thread-safe: one object serves the sessions of every
/// event loop.
class HostAddresses
{
public:
    /// Follows the system's addresses from now on, plus `listen` when it is
    /// not unspecified. Throws StartupError when the system cannot list them.
    explicit HostAddresses(const asio::ip::address& listen);
    /// Exactly `addresses`, never re-read.
    explicit HostAddresses(std::vector<asio::ip::address> addresses);
    ~HostAddresses();
    HostAddresses(const HostAddresses&) = delete;
    HostAddresses& operator=(const HostAddresses&) = delete;

    /// Whether `address` is one of the host's at this moment (an IPv4
    /// address also in its mapped form). True as well while the system
    /// cannot list its addresses: an unknown list refuses rather than misses.
    bool contains(const asio::ip::address& address) const;

    /// The host's addresses as the system lists them now (getifaddrs), with
    /// the broadcast address of each IPv4 network (the one configured and
    /// the one its mask gives), plus `listen` when it is not unspecified;
    /// IPv4 as IPv4, zones left out.
    /// Throws StartupError when the system cannot list them.
    static std::vector<asio::ip::address> list(const asio::ip::address& listen);

private:
    /// Empties the notification socket; true when the list may have changed
    /// since it was last read (a notification, or an overflowed socket).
    bool drainNotifications() const;
    /// Sorts the list and makes each address comparable by value.
    void keep(std::vector<asio::ip::address> addresses) const;

    /// Kept in the list whatever the interfaces say.
    asio::ip::address listen;
    /// The rtnetlink socket subscribed to address changes; -1 for a fixed
    /// list, or when none could be opened (the list is then re-read at every
    /// check, which is slower but just as current).
    int notifications = -1;
    /// Whether the list follows the system at all.
    bool live = false;

    mutable std::mutex mutex;
    /// The addresses, sorted; guarded by `mutex`.
    mutable std::vector<asio::ip::address> addresses;
    /// Whether the last read failed, so the list is not known; guarded by `mutex`.
    mutable bool unknown = false;
};
