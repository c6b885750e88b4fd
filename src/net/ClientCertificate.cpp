#include "net/ClientCertificate.hpp"

#include "common/StartupError.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace clientcert
{
namespace
{
std::string commonName(X509* certificate)
{
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    if (size <= 0)
        return {};
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    // A name with a NUL in it would name someone else to whatever reads it
    // as C text; a login name is at most what a SOCKS5 login carries.
    if (name.find('\0') != std::string::npos || name.size() > 255)
        return {};
    return name;
}

std::string subjectText(X509* certificate)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i)
    {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}
} // namespace

namespace
{
/// Where a connection keeps the certificate it refused; freed with it.
int refusedIndex()
{
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* certificate, CRYPTO_EX_DATA*, int, long,
                                                               void*) { X509_free(static_cast<X509*>(certificate)); });
    return index;
}
} // namespace

int verify(int preverified, X509_STORE_CTX* store)
{
    if (preverified == 1)
        return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (ssl != nullptr && leaf != nullptr && SSL_get_ex_data(ssl, refusedIndex()) == nullptr &&
        X509_up_ref(leaf) == 1 && SSL_set_ex_data(ssl, refusedIndex(), leaf) != 1)
        X509_free(leaf);
    return 0;
}

X509* refusedCertificate(SSL* ssl)
{
    return static_cast<X509*>(SSL_get_ex_data(ssl, refusedIndex()));
}

Description describe(X509* certificate)
{
    if (certificate == nullptr)
        return {};
    return {commonName(certificate), subjectText(certificate), fingerprint(certificate)};
}

Description describeFile(const std::string& path)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!in)
        throw StartupError("certificate '" + path + "': " + std::strerror(errno));
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate)
        throw StartupError("certificate '" + path + "': no PEM certificate");
    ERR_clear_error();
    return describe(certificate.get());
}

std::string refusal(SSL* ssl, const error_code& handshakeError)
{
    if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE)
        return {};
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK)
    {
        const auto code = static_cast<unsigned long>(static_cast<unsigned int>(handshakeError.value()));
        if (handshakeError.category() != asio::error::get_ssl_category() || ERR_GET_LIB(code) != ERR_LIB_SSL)
            return {};
        if (ERR_GET_REASON(code) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
            return "none presented";
        // The only message the client sends beyond its bound is its chain.
        if (ERR_GET_REASON(code) == SSL_R_EXCESSIVE_MESSAGE_SIZE)
            return "chain too large";
        return {};
    }
    switch (result)
    {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "unknown issuer";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not yet valid";
    case X509_V_ERR_CERT_REVOKED:
        return "revoked";
    case X509_V_ERR_INVALID_PURPOSE:
        return "not for client authentication";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return "chain too long";
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return "no revocation list for its issuer";
    default:
        return std::string("bad certificate: ") + X509_verify_cert_error_string(result);
    }
}
} // namespace clientcert
