#pragma once

#include <openssl/ssl.h>

/// TLS session resumption toward the server: the last session the server
/// gave (a TLS 1.3 ticket, or a TLS 1.2 ticket or session) is offered by the
/// next connection, so that a browser's many short connections cost one
/// full handshake and then only resumptions. One slot is enough: every
/// connection goes to the same server, and the server gives each resumed
/// connection a fresh ticket.
///
/// Used from the one event-loop thread only.
class TicketCache
{
public:
    /// Takes the sessions of connections made with this context.
    explicit TicketCache(SSL_CTX* context);
    ~TicketCache();

    TicketCache(const TicketCache&) = delete;
    TicketCache& operator=(const TicketCache&) = delete;

    /// Offers the last session, if there is one that can still be resumed.
    void offer(SSL* ssl) const;

private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);

    SSL_CTX* context;
    SSL_SESSION* last = nullptr;
};
