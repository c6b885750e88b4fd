#pragma once

#include "common/ClientKey.hpp"
#include "common/Net.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

/// The session caps of one listener: how many sessions exist at once, and
/// how many from one client address (or IPv6 prefix) have not yet reached
/// the relay. A
/// client that opens connections and never logs in can then hold only its
/// own share of the table, and the listener goes on accepting (and closing)
/// beyond the caps, so its backlog never fills with clients that wait in
/// silence.
class SessionLimits
{
    struct State;

public:
    /// Zero for either cap: no such cap. IPv6 clients are counted by their
    /// first ipv6Prefix bits (see clientKey).
    SessionLimits(std::size_t maxSessions, std::size_t maxPendingPerAddress,
                  unsigned ipv6Prefix = defaultIpv6ClientPrefix);
    SessionLimits(const SessionLimits&) = delete;
    SessionLimits& operator=(const SessionLimits&) = delete;

    enum class Admission
    {
        admitted,
        sessionCap, ///< --max-sessions sessions exist
        addressCap, ///< the address has --max-pending-per-address sessions pending
    };

    /// One admitted session's place under the caps, given back when the
    /// ticket goes. An empty ticket holds no place. A ticket may outlive the
    /// caps it came from (sessions still queued when the listener goes).
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

        /// The session has reached the relay: it no longer counts as pending.
        void reachedRelay();
        /// For a ticket of admitUnnamed: the client's address is known now,
        /// and the session counts as pending from it, unless that address
        /// has its cap of pending sessions already (addressCap: the ticket
        /// keeps its place under the session cap until it goes). An empty
        /// ticket is admitted at once.
        Admission pendFrom(const asio::ip::address& client);

    private:
        friend class SessionLimits;
        Ticket(std::shared_ptr<State> state, asio::ip::address address, bool pending = true)
            : state(std::move(state)), address(address), pending(pending)
        {
        }
        void release();

        std::shared_ptr<State> state;
        asio::ip::address address;
        bool pending = true;
    };

    /// Whether any cap is set; without one, sessions need no ticket.
    bool active() const { return state->maxSessions != 0 || state->maxPendingPerAddress != 0; }

    /// Takes a place for a session from this client address when the caps
    /// allow it; `ticket` holds it.
    Admission admit(const asio::ip::address& client, Ticket& ticket);
    /// Takes a place under the session cap alone, for a connection whose
    /// client address is not known yet (--proxy-protocol: its header names
    /// it); Ticket::pendFrom counts it under the address later.
    Admission admitUnnamed(Ticket& ticket);

    /// Sessions that hold a place.
    std::size_t sessions() const;

private:
    struct State
    {
        /// The address leaves the pending sessions (one of them).
        void leavePending(const asio::ip::address& client);

        std::size_t maxSessions = 0;
        std::size_t maxPendingPerAddress = 0;
        unsigned ipv6Prefix = defaultIpv6ClientPrefix;
        /// Sessions may end on any worker thread.
        std::mutex mutex;
        std::size_t live = 0;
        /// Keyed by clientKey: an IPv6 client's whole prefix is one entry.
        std::map<asio::ip::address, std::size_t> pendingByAddress;
    };

    std::shared_ptr<State> state;
};
