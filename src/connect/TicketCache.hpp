#pragma once

#include <openssl/ssl.h>

/// TLS session resumption toward the server: the last session the server
/// gave (a TLS 1.3 ticket, or a TLS 1.2 ticket or session) is offered by the
/// next connection, so that a browser's many short connections cost one
/// full handshake and then only resumptions. One slot is enough: every
/// connection goes to the same server (or to instances that share their
/// ticket keys), and the server gives each resumed connection a fresh
/// ticket or takes the last one again.
///
/// The slot holds copies, and connections get copies of it: OpenSSL marks a
/// connection's session not resumable when the connection is freed without
/// a closure alert of its own, as it is when the server ends the relay
/// first, though the ticket is as good as ever.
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
