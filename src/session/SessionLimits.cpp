/*
 * Counts sessions against two caps, one on all live sessions and one on the sessions of each
 * client key that are still pending. Admission checks and counts under one mutex, then hands the
 * caller a ticket pointing at the shared state. The ticket undoes its own counts: reaching the
 * relay ends the pending one, and its release ends the live one and whatever is still pending.
 */
#include "session/SessionLimits.hpp"

SessionLimits::SessionLimits(std::size_t maxSessions, std::size_t maxPendingPerAddress, unsigned ipv6Prefix)
    : state(std::make_shared<State>())
{
    state->maxSessions = maxSessions;
    state->maxPendingPerAddress = maxPendingPerAddress;
    state->ipv6Prefix = ipv6Prefix;
}

SessionLimits::Admission SessionLimits::admit(const asio::ip::address& address, Ticket& ticket)
{
    const asio::ip::address client = clientKey(address, state->ipv6Prefix);
    std::lock_guard lock(state->mutex);
    if (state->maxSessions != 0 && state->live >= state->maxSessions)
        return Admission::sessionCap;
    auto found = state->pendingByAddress.find(client);
    const std::size_t pending = found == state->pendingByAddress.end() ? 0 : found->second;
    if (state->maxPendingPerAddress != 0 && pending >= state->maxPendingPerAddress)
        return Admission::addressCap;
    ++state->pendingByAddress[client];
    ++state->live;
    // The caller's ticket must not already hold a place under these caps: assigning over it would
    // release that place, which locks the mutex held here.
    ticket = Ticket(state, client);
    return Admission::admitted;
}

SessionLimits::Admission SessionLimits::admitUnnamed(Ticket& ticket)
{
    std::lock_guard lock(state->mutex);
    if (state->maxSessions != 0 && state->live >= state->maxSessions)
        return Admission::sessionCap;
    ++state->live;
    // Not pending, so until pendFrom succeeds a release lowers only the live count.
    ticket = Ticket(state, asio::ip::address(), false);
    return Admission::admitted;
}

SessionLimits::Admission SessionLimits::Ticket::pendFrom(const asio::ip::address& peer)
{
    // A ticket already counted as pending is not counted a second time.
    if (!state || pending)
        return Admission::admitted;
    const asio::ip::address client = clientKey(peer, state->ipv6Prefix);
    std::lock_guard lock(state->mutex);
    // A refusal finds the address's entry there already: the cap is at least 1.
    auto& pendingFromClient = state->pendingByAddress[client];
    if (state->maxPendingPerAddress != 0 && pendingFromClient >= state->maxPendingPerAddress)
        return Admission::addressCap;
    ++pendingFromClient;
    address = client;
    pending = true;
    return Admission::admitted;
}

std::size_t SessionLimits::sessions() const
{
    std::lock_guard lock(state->mutex);
    return state->live;
}

void SessionLimits::State::leavePending(const asio::ip::address& client)
{
    // Entries go with their last pending session, so the map holds only
    // addresses with sessions in the dialogue, never every address seen.
    auto found = pendingByAddress.find(client);
    // The caller holds the mutex. A count of 2 drops to 1 and stays; 1 drops to 0 and is erased.
    if (found != pendingByAddress.end() && --found->second == 0)
        pendingByAddress.erase(found);
}

SessionLimits::Ticket& SessionLimits::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other)
    {
        release();
        // The move leaves the other ticket's state null, so its destructor gives nothing back and
        // the place is counted once.
        state = std::move(other.state);
        address = other.address;
        pending = other.pending;
    }
    return *this;
}

SessionLimits::Ticket::~Ticket()
{
    release();
}

void SessionLimits::Ticket::reachedRelay()
{
    if (!state || !pending)
        return;
    std::lock_guard lock(state->mutex);
    state->leavePending(address);
    // Keeps release from taking the address off the pending count again; the session still counts
    // as live.
    pending = false;
}

void SessionLimits::Ticket::release()
{
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    if (pending)
        state->leavePending(address);
    --state->live;
    state.reset();
}
