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

/// Builds the TLS server context: version-flexible method, the library's
/// compatibility workarounds with compression off, an empty pass phrase (so
/// the key must be unencrypted), the three PEM files, and key exchange limited
/// to X25519, P-256, P-384 and ffdhe2048. Throws StartupError.
ssl::context makeServerContext(const TlsFiles& files);
