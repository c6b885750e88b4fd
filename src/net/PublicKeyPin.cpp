/*
 * Hashes the DER form of a certificate's public key with SHA-256 and converts the digest to and
 * from its prefixed base64 text. A PEM file passes through ofCertificate and then text, while
 * parse goes the other way and calls text again to check its own result. Bad input yields nothing,
 * except in the file path, which throws.
 */
#include "net/PublicKeyPin.hpp"

#include "common/StartupError.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pin
{
namespace
{
/// Base64 of 32 bytes: 44 characters, the last one '='.
constexpr std::size_t encodedSize = 44;
} // namespace

std::optional<Digest> ofCertificate(X509* certificate)
{
    if (certificate == nullptr)
        return std::nullopt;
    unsigned char* der = nullptr;
    // With der null, the library allocates the buffer itself, so it must go back through
    // OPENSSL_free. The key is borrowed from the certificate and is not freed here.
    const int size = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (size <= 0)
        return std::nullopt;
    Digest digest{};
    SHA256(der, static_cast<std::size_t>(size), digest.data());
    OPENSSL_free(der);
    return digest;
}

std::string text(const Digest& digest)
{
    // 32 bytes make 11 groups of four characters, 44 in all; the extra byte holds the NUL that
    // EVP_EncodeBlock appends.
    std::array<unsigned char, encodedSize + 1> encoded{};
    EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(prefix) + reinterpret_cast<const char*>(encoded.data());
}

std::optional<Digest> parse(std::string_view text)
{
    if (!text.starts_with(prefix))
        return std::nullopt;
    const std::string_view encoded = text.substr(prefix.size());
    // Exactly one '=' means 32 bytes; two would mean 31.
    if (encoded.size() != encodedSize || encoded.back() != '=' || encoded[encodedSize - 2] == '=')
        return std::nullopt;
    std::array<unsigned char, 33> decoded{}; // 44 characters decode to 33 bytes, padding included
    if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size())) != static_cast<int>(decoded.size()))
        return std::nullopt;
    Digest digest{};
    // The 33rd byte comes from the padding and is dropped.
    std::memcpy(digest.data(), decoded.data(), digest.size());
    // Only the canonical spelling: the last character's unused bits are zero.
    if (pin::text(digest) != text)
        return std::nullopt;
    return digest;
}

std::string ofCertificateFile(const std::string& path)
{
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        throw StartupError("certificate '" + path + "': " + std::strerror(errno));
    const std::unique_ptr<X509, void (*)(X509*)> certificate(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate)
    {
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        throw StartupError("certificate '" + path + "': " + (reason != nullptr ? reason : "no PEM certificate"));
    }
    const auto digest = ofCertificate(certificate.get());
    if (!digest)
        throw StartupError("certificate '" + path + "': its public key cannot be encoded");
    return text(*digest);
}
} // namespace pin
