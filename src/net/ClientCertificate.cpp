#include "net/ClientCertificate.hpp"

#include "common/StartupError.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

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

namespace
{
/// The moment `time` stands for; false when it cannot be read.
bool secondsOf(const ASN1_TIME* time, std::time_t& seconds)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return false;
    seconds = timegm(&parts);
    return true;
}

/// When the verdict on the chain being verified lapses: the first of its
/// certificates to expire, or the first list its certificates were looked
/// up in to pass its next update. Nothing when neither can be read.
std::optional<std::time_t> chainDeadline(X509_STORE_CTX* store)
{
    std::optional<std::time_t> deadline;
    auto bound = [&](const ASN1_TIME* time) {
        std::time_t seconds = 0;
        if (secondsOf(time, seconds) && (!deadline || seconds < *deadline))
            deadline = seconds;
    };
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; i < sk_X509_num(chain); ++i)
        bound(X509_get0_notAfter(sk_X509_value(chain, i)));
    if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(store)) & X509_V_FLAG_CRL_CHECK) == 0)
        return deadline;
    X509_STORE* lists = X509_STORE_CTX_get0_store(store);
    if (lists == nullptr || X509_STORE_lock(lists) != 1)
        return deadline;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(lists);
    for (int o = 0; o < sk_X509_OBJECT_num(objects); ++o)
    {
        X509_CRL* list = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, o));
        if (list == nullptr)
            continue;
        for (int i = 0; i < sk_X509_num(chain); ++i)
            if (X509_NAME_cmp(X509_CRL_get_issuer(list), X509_get_issuer_name(sk_X509_value(chain, i))) == 0)
            {
                bound(X509_CRL_get0_nextUpdate(list));
                break;
            }
    }
    X509_STORE_unlock(lists);
    return deadline;
}

/// The deadline a session carries in its tickets: 8 bytes, big-endian
/// seconds since the epoch.
std::optional<std::time_t> recordedDeadline(SSL_SESSION* session)
{
    void* data = nullptr;
    std::size_t size = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 || size != 8)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t seconds = 0;
    for (std::size_t i = 0; i < size; ++i)
        seconds = seconds << 8 | bytes[i];
    return static_cast<std::time_t>(seconds);
}

void recordDeadline(SSL_SESSION* session, std::time_t deadline)
{
    unsigned char bytes[8];
    auto seconds = static_cast<std::uint64_t>(deadline);
    for (int i = 7; i >= 0; --i, seconds >>= 8)
        bytes[i] = static_cast<unsigned char>(seconds);
    SSL_SESSION_set1_ticket_appdata(session, bytes, sizeof bytes);
}

/// When a session's verdict lapses: the deadline it carries, and in any
/// case its client certificate's expiry (a ticket sealed elsewhere may
/// carry none).
std::optional<std::time_t> sessionDeadline(SSL_SESSION* session)
{
    std::optional<std::time_t> deadline = recordedDeadline(session);
    std::time_t expiry = 0;
    if (X509* peer = SSL_SESSION_get0_peer(session); peer != nullptr && secondsOf(X509_get0_notAfter(peer), expiry))
        deadline = deadline ? std::min(*deadline, expiry) : expiry;
    return deadline;
}

/// The session may be resumed until `deadline` at the latest: its lifetime,
/// which also bounds what clients are told of their tickets, ends there.
void endSessionBy(SSL_SESSION* session, std::time_t deadline)
{
    const long left = std::max<long>(0, static_cast<long>(deadline - SSL_SESSION_get_time(session)));
    if (left < SSL_SESSION_get_timeout(session))
        SSL_SESSION_set_timeout(session, left);
}

/// A ticket is about to be sealed: whether made by a full handshake or by a
/// resumption (TLS 1.3 gives a resumed client new tickets, whose lifetime
/// would start again), it lasts no longer than its session's verdict.
int sealingTicket(SSL* ssl, void*)
{
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr)
        return 1;
    if (const auto deadline = sessionDeadline(session))
        endSessionBy(session, *deadline);
    return 1;
}

/// A ticket was opened: its session is resumed only while the certificate
/// chain and the lists it was verified with still hold; otherwise the
/// client makes a full handshake, which verifies its certificate again.
SSL_TICKET_RETURN openedTicket(SSL*, SSL_SESSION* session, const unsigned char*, std::size_t,
                               SSL_TICKET_STATUS status, void*)
{
    switch (status)
    {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
        const auto deadline = sessionDeadline(session);
        if (deadline && std::time(nullptr) >= *deadline)
            return SSL_TICKET_RETURN_IGNORE_RENEW;
        return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    }
    case SSL_TICKET_NONE:
        return SSL_TICKET_RETURN_IGNORE;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
        return SSL_TICKET_RETURN_ABORT;
    }
}
} // namespace

void boundResumption(SSL_CTX* context)
{
    SSL_CTX_set_session_ticket_cb(context, sealingTicket, openedTicket, nullptr);
}

int verify(int preverified, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (preverified == 1)
    {
        // The client's own certificate comes last: the whole chain has
        // passed. The session made by this handshake ends when that verdict
        // lapses, in the server's cache and in every ticket sealed from it.
        SSL_SESSION* session = ssl != nullptr ? SSL_get_session(ssl) : nullptr;
        if (session != nullptr && X509_STORE_CTX_get_error_depth(store) == 0)
            if (const auto deadline = chainDeadline(store))
            {
                recordDeadline(session, *deadline);
                endSessionBy(session, *deadline);
            }
        return 1;
    }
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

Refusal refusal(SSL* ssl, const error_code& handshakeError)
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
            return {Reason::nonePresented, "none presented"};
        // The only message the client sends beyond its bound is its chain.
        if (ERR_GET_REASON(code) == SSL_R_EXCESSIVE_MESSAGE_SIZE)
            return {Reason::chainTooLarge, "chain too large"};
        return {};
    }
    switch (result)
    {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return {Reason::unknownIssuer, "unknown issuer"};
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return {Reason::expired, "expired"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return {Reason::notYetValid, "not yet valid"};
    case X509_V_ERR_CERT_REVOKED:
        return {Reason::revoked, "revoked"};
    case X509_V_ERR_INVALID_PURPOSE:
        return {Reason::wrongPurpose, "not for client authentication"};
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return {Reason::chainTooLong, "chain too long"};
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return {Reason::noRevocationList, "no revocation list for its issuer"};
    default:
        return {Reason::other, std::string("bad certificate: ") + X509_verify_cert_error_string(result)};
    }
}
} // namespace clientcert
