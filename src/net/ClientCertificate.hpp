#pragma once

#include "common/Net.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

/// How a client certificate is named: in the access log, in a login by
/// certificate, and by `tlsocks-connect --print-certificate`, which prints
/// these same texts so an operator can find a certificate in the log.
namespace clientcert
{
/// What the proxy knows a client certificate by.
struct Description
{
    /// The login name it stands for: the subject's common name (empty when
    /// the subject has none, or one that is not valid UTF-8 text).
    std::string identity{};
    /// The whole subject, in RFC 2253 form ("CN=alice,O=Example").
    std::string subject{};
    /// SHA-256 of the whole certificate (DER), 64 lower-case hex digits: what
    /// `openssl x509 -fingerprint -sha256` shows, without the colons.
    std::string sha256{};
};

Description describe(X509* certificate);

/// The description of the first certificate of a PEM file. Throws StartupError.
Description describeFile(const std::string& path);

/// The TLS library's verification callback for client certificates: it
/// changes no verdict, keeps the certificate it refuses for
/// refusedCertificate(), and notes in the session when an accepted chain's
/// verdict lapses.
int verify(int preverified, X509_STORE_CTX* store);

/// Keeps resumed sessions within what their full handshake verified: a
/// session, and every ticket sealed from it, lasts no longer than the first
/// certificate of its client's chain to expire or the first revocation list
/// it was checked against to pass its next update; a ticket opened after
/// that makes the client verify its certificate again. Works with verify(),
/// which notes that moment in the session.
void boundResumption(SSL_CTX* context);

/// The client's certificate that verify() refused, if it refused one.
X509* refusedCertificate(SSL* ssl);

/// Why a client certificate was refused, for the counters.
enum class Reason : std::uint8_t
{
    none, ///< it was not
    nonePresented,
    unknownIssuer,
    expired,
    notYetValid,
    revoked,
    wrongPurpose, ///< not for client authentication
    chainTooLong,
    chainTooLarge,
    noRevocationList,
    other, ///< any other verification failure
};
/// Reasons there are, `none` included.
inline constexpr std::size_t reasonCount = static_cast<std::size_t>(Reason::other) + 1;

/// A refusal: its reason, and its text for the trace ("none presented",
/// "unknown issuer", "expired", "revoked", "bad certificate: " and the TLS
/// library's text for `other`...); empty with `none`.
struct Refusal
{
    Reason reason = Reason::none;
    std::string text{};
};

/// Why a handshake that failed refused the client's certificate; `none`
/// when it failed for another reason or no certificate was asked for.
Refusal refusal(SSL* ssl, const error_code& handshakeError);
} // namespace clientcert
