#include "connect/TicketCache.hpp"

namespace
{
/// The context's ex_data slot that points to its cache. (Its app data is
/// Asio's: ssl::context keeps its verify callback there.)
int cacheSlot()
{
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}
} // namespace

TicketCache::TicketCache(SSL_CTX* contextIn) : context(contextIn)
{
    // Sessions go to the callback only: OpenSSL's own client store would
    // keep every ticket of every connection.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(context, cacheSlot(), this);
    SSL_CTX_sess_set_new_cb(context, &TicketCache::onNewSession);
}

TicketCache::~TicketCache()
{
    SSL_CTX_sess_set_new_cb(context, nullptr);
    SSL_CTX_set_ex_data(context, cacheSlot(), nullptr);
    if (last != nullptr)
        SSL_SESSION_free(last);
}

void TicketCache::offer(SSL* ssl) const
{
    if (last == nullptr || SSL_SESSION_is_resumable(last) != 1)
        return;
    // A copy, which the connection may spoil (see the class comment).
    SSL_SESSION* copy = SSL_SESSION_dup(last);
    if (copy == nullptr)
        return;
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy); // the connection holds its own reference
}

int TicketCache::onNewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* cache = static_cast<TicketCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheSlot()));
    if (cache == nullptr)
        return 0; // not taken: OpenSSL frees it
    // A copy: the session itself stays the connection's.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr)
        return 0;
    if (cache->last != nullptr)
        SSL_SESSION_free(cache->last);
    cache->last = copy;
    return 0; // the connection's own reference stays with OpenSSL
}
