#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// A certificate's public key pin: the SHA-256 digest of its DER-encoded
/// SubjectPublicKeyInfo, as HPKP and `openssl x509 -pubkey | openssl pkey
/// -pubin -outform der | openssl dgst -sha256 -binary | base64` give it.
/// It names the key, not the certificate: a renewed certificate with the
/// same key keeps its pin.
namespace pin
{
using Digest = std::array<std::uint8_t, 32>;

/// Text form of a pin, as tlsocks prints it and tlsocks-connect takes it.
inline constexpr std::string_view prefix = "sha256:";

/// The digest of the certificate's public key; nothing if it cannot be encoded.
std::optional<Digest> ofCertificate(X509* certificate);

/// "sha256:BASE64" of a digest.
std::string text(const Digest& digest);

/// The digest that "sha256:BASE64" spells (44 base64 characters); nothing
/// for any other text.
std::optional<Digest> parse(std::string_view text);

/// The pin text of the first certificate of a PEM file (a certificate
/// chain starts with the server's own). Throws StartupError.
std::string ofCertificateFile(const std::string& path);
} // namespace pin
