#pragma once

#include "common/Net.hpp"

#include <string>

/// Where the server's TLS identity is read from.
struct TlsFiles
{
    std::string certificateChain = "server.crt";
    std::string privateKey = "server.key";
    std::string dhParameters = "dh2048.pem";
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
};

/// Builds the TLS server context: version-flexible method, the library's
/// compatibility workarounds with compression off, an empty pass phrase (so
/// the key must be unencrypted), the three PEM files, the policy, and key
/// exchange limited to X25519, P-256, P-384 and ffdhe2048 whatever the
/// policy says. Throws StartupError.
ssl::context makeServerContext(const TlsFiles& files, const TlsPolicy& policy = {});
