#pragma once

#include "common/Net.hpp"

#include <string>

/// Where the server's TLS identity, and what it checks clients and tickets
/// with, is read from.
struct TlsFiles
{
    std::string certificateChain = "server.crt";
    std::string privateKey = "server.key";
    std::string dhParameters = "dh2048.pem";
    /// A second certificate chain and its key, of the other key type (RSA
    /// beside ECDSA); empty: none.
    std::string secondChain{};
    std::string secondKey{};
    /// Clients must present a certificate that chains to one of this file's
    /// certificates; empty: clients are not asked for one.
    std::string clientCa{};
    /// Revocation lists of the client CA (PEM); empty: none are checked.
    std::string clientCrl{};
    /// Keys that seal session tickets (see TicketKeys); empty: a key of the
    /// process's own.
    std::string ticketKeys{};
};

/// The operator's choice of TLS versions and ciphers; empty or 0: the TLS
/// library's defaults (with Debian's configuration, TLS 1.2 and up).
struct TlsPolicy
{
    /// Lowest version accepted: TLS1_2_VERSION, TLS1_3_VERSION, or 0.
    int minVersion = 0;
    /// Cipher list for TLS 1.2, in the TLS library's syntax.
    std::string ciphers{};
    /// TLS 1.3 cipher suites, separated by colons.
    std::string ciphersuites{};
    /// Answer a client that offers the ALPN protocol "http/1.1" with it (a
    /// browser, whose connection goes to the fallback web server); any other
    /// offer gets no answer, as without it.
    bool answerHttp = false;
};

/// Builds the TLS server context: version-flexible method, the library's
/// compatibility workarounds with compression off, an empty pass phrase (so
/// the key must be unencrypted), the PEM files, the policy, and key
/// exchange limited to X25519, P-256, P-384 and ffdhe2048 whatever the
/// policy says. With a client CA, a client without a certificate that
/// chains to it (up to clientChainDepth intermediates, for client
/// authentication, not revoked) fails the handshake. Throws StartupError.
ssl::context makeServerContext(const TlsFiles& files, const TlsPolicy& policy = {});

/// Intermediate certificates a client's chain may hold below the client CA.
inline constexpr int clientChainDepth = 4;
/// Largest certificate chain a client may send, in bytes: a few KiB is usual.
inline constexpr long maxClientChainSize = 32 * 1024;

