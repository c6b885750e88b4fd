#include "session/SessionLimits.hpp"

SessionLimits::SessionLimits(std::size_t maxSessions, std::size_t maxPendingPerAddress)
    : maxSessions(maxSessions), maxPendingPerAddress(maxPendingPerAddress)
{
}

SessionLimits::Admission SessionLimits::admit(const asio::ip::address& client, Ticket& ticket)
{
    std::lock_guard lock(mutex);
    if (maxSessions != 0 && live >= maxSessions)
        return Admission::sessionCap;
    std::size_t& pending = pendingByAddress[client];
    if (maxPendingPerAddress != 0 && pending >= maxPendingPerAddress)
    {
        if (pending == 0)
            pendingByAddress.erase(client);
        return Admission::addressCap;
    }
    ++pending;
    ++live;
    ticket = Ticket(this, client);
    return Admission::admitted;
}

std::size_t SessionLimits::sessions() const
{
    std::lock_guard lock(mutex);
    return live;
}

void SessionLimits::leavePending(const asio::ip::address& client)
{
    // Entries go with their last pending session, so the map holds only
    // addresses with sessions in the dialogue, never every address seen.
    auto found = pendingByAddress.find(client);
    if (found != pendingByAddress.end() && --found->second == 0)
        pendingByAddress.erase(found);
}

void SessionLimits::end(const asio::ip::address& client, bool pending)
{
    std::lock_guard lock(mutex);
    if (pending)
        leavePending(client);
    --live;
}

SessionLimits::Ticket::Ticket(Ticket&& other) noexcept
    : limits(other.limits), address(other.address), pending(other.pending)
{
    other.limits = nullptr;
}

SessionLimits::Ticket& SessionLimits::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other)
    {
        release();
        limits = other.limits;
        address = other.address;
        pending = other.pending;
        other.limits = nullptr;
    }
    return *this;
}

SessionLimits::Ticket::~Ticket()
{
    release();
}

void SessionLimits::Ticket::reachedRelay()
{
    if (limits == nullptr || !pending)
        return;
    std::lock_guard lock(limits->mutex);
    limits->leavePending(address);
    pending = false;
}

void SessionLimits::Ticket::release()
{
    if (limits != nullptr)
        limits->end(address, pending);
    limits = nullptr;
}
