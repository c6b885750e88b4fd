#pragma once

// The socket and TLS basics every client in the tests, the storm and the
// load client shares: addresses, connecting with a deadline, socket time
// limits and the client's TLS context.

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>

namespace kit
{
/// "127.0.0.1"-style address and port.
sockaddr_in ipv4Address(const std::string& host, std::uint16_t port);

/// A blocking TCP connection to `to`, optionally from the address `from`
/// (port 0: the kernel picks one at connect time). -1 when it fails or does
/// not complete within the timeout.
int connectTcp(const sockaddr_in& to, const sockaddr_in* from = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Every blocking read and write on the socket gives up after the timeout.
void setTimeouts(int fd, std::chrono::milliseconds timeout);

/// Switches off Nagle's delay, so a small message goes out at once.
void noDelay(int fd);

/// Makes close() send RST instead of FIN.
void resetOnClose(int fd);

/// Blocking TLS reads and writes that go on until every byte has moved;
/// false on an error, the end of the stream or a socket time limit.
bool readExact(SSL* ssl, void* data, std::size_t size);
bool writeAll(SSL* ssl, const void* data, std::size_t size);

/// A blocking send of every byte on a plain socket; false on an error or a
/// socket time limit.
bool sendAll(int fd, const void* data, std::size_t size);

/// Whether the peer has ended the connection (an end of stream or a reset)
/// by now: a read that does not wait finds it. Consumes at most one byte.
bool endedByPeer(int fd);

/// A new client TLS context: any protocol version, no certificate check (the
/// test certificates are self-signed), no session resumption (every
/// connection makes a full handshake, as a new client does).
SSL_CTX* newClientContext();

/// One such context, shared by the whole process. Idle connections give back
/// their record buffers, so ten thousand of them stay cheap.
SSL_CTX* clientContext();
} // namespace kit
