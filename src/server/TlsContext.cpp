#include "server/TlsContext.hpp"

#include "common/StartupError.hpp"
#include "net/ClientCertificate.hpp"
#include "server/TicketKeys.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

namespace
{
/// Key-exchange groups offered to clients, in the server's order of preference.
constexpr const char* keyExchangeGroups = "X25519:P-256:P-384:ffdhe2048";

/// Throws a StartupError named after the operation. The TLS library keeps
/// operating-system failures (a missing file) as errno values that have no
/// reason text of their own; they are reported with the system's text.
void throwIfTlsFailed(const error_code& ec, const char* operation)
{
    if (!ec)
        return;
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    if (ec.category() == asio::error::get_ssl_category() && ERR_SYSTEM_ERROR(code))
        throw StartupError(std::string(operation) + ": " + std::strerror(ERR_GET_REASON(code)));
    throw StartupError(operation, ec);
}

ssl::context createContext()
{
    try
    {
        return ssl::context(ssl::context::tls);
    }
    catch (const boost::system::system_error& e)
    {
        throw StartupError("context", e.code());
    }
}

/// The TLS library's last error.
error_code tlsError()
{
    return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
}

/// "WHAT: reason" of the TLS library's last error, a system error (a
/// missing file) with the system's text.
[[noreturn]] void throwTlsError(const std::string& what)
{
    throwIfTlsFailed(tlsError(), what.c_str());
    throw StartupError(what + ": failed");
}

/// The key type of the certificate the context took last.
int lastKeyType(SSL_CTX* context)
{
    const EVP_PKEY* key = X509_get0_pubkey(SSL_CTX_get0_certificate(context));
    return key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
}

/// The second certificate goes beside the first, in the slot of its own
/// key type; the library picks for each client the one it can verify,
/// ECDSA first when it can do both.
void addSecondCertificate(SSL_CTX* context, const TlsFiles& files)
{
    const int firstType = lastKeyType(context);
    if (SSL_CTX_use_certificate_chain_file(context, files.secondChain.c_str()) != 1)
        throwTlsError("use_certificate_chain_file '" + files.secondChain + "'");
    if (lastKeyType(context) == firstType)
        throw StartupError("--cert '" + files.secondChain +
                           "': the same key type as the first certificate; the second must be of the other "
                           "(ECDSA and RSA)");
    // A key goes to the certificate of its own type: it is checked against
    // the second certificate first, or one of the first certificate's type
    // would replace that one's key and leave the second without one.
    X509* second = SSL_CTX_get0_certificate(context);
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(files.secondKey.c_str(), "r"), BIO_free);
    if (!in)
        throwTlsError("use_private_key_file '" + files.secondKey + "'");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
        EVP_PKEY_free);
    if (!key)
        throwTlsError("use_private_key_file '" + files.secondKey + "'");
    if (X509_check_private_key(second, key.get()) != 1)
    {
        ERR_clear_error();
        throw StartupError("--key '" + files.secondKey + "': not the key of --cert '" + files.secondChain + "'");
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1)
        throwTlsError("use_private_key_file '" + files.secondKey + "'");
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Clients must present a certificate that the CA issued. What the session
/// is resumed under names the CA and the revocation lists: after a reload
/// that changes them, a ticket sealed before is not taken (its client shows
/// its certificate again), so a revocation holds for resumed sessions too.
void requireClientCertificates(SSL_CTX* context, const TlsFiles& files)
{
    if (SSL_CTX_load_verify_locations(context, files.clientCa.c_str(), nullptr) != 1)
        throwTlsError("--client-ca '" + files.clientCa + "'");
    // The issuers the server names in its request, so that a client with
    // several certificates offers the right one.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
    if (names == nullptr)
        throw StartupError("--client-ca '" + files.clientCa + "': no certificate in it");
    SSL_CTX_set_client_CA_list(context, names);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (!files.clientCrl.empty())
    {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (lookup == nullptr ||
            X509_load_crl_file(lookup, files.clientCrl.c_str(), X509_FILETYPE_PEM) <= 0)
            throwTlsError("--client-crl '" + files.clientCrl + "'");
        // Every certificate of the client's chain is looked up in its
        // issuer's list, so that revoking an intermediate CA withdraws all
        // it issued; the trust anchor itself is the operator's own choice.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    // Verified for client authentication: an extended key usage, when the
    // certificate has one, must name it (the library's "ssl_client" purpose).
    X509_STORE_set_purpose(store, X509_PURPOSE_SSL_CLIENT);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       clientcert::verify);
    SSL_CTX_set_verify_depth(context, clientChainDepth);
    clientcert::boundResumption(context);
    SSL_CTX_set_max_cert_list(context, maxClientChainSize);

    const std::string checks = "tlsocks client-ca\n" + readWhole(files.clientCa) + "\n" + readWhole(files.clientCrl);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(checks.data()), checks.size(), digest);
    if (SSL_CTX_set_session_id_context(context, digest, sizeof digest) != 1)
        throwTlsError("set_session_id_context");
}

/// ALPN: "http/1.1" when the client offers it, else no protocol named.
int selectHttp(SSL*, const unsigned char** out, unsigned char* outSize, const unsigned char* offered,
               unsigned int offeredSize, void*)
{
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outSize, http11, sizeof http11, offered, offeredSize) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

void applyPolicy(SSL_CTX* context, const TlsPolicy& policy)
{
    if (policy.minVersion != 0 && SSL_CTX_set_min_proto_version(context, policy.minVersion) != 1)
        throw StartupError("--tls-min-version", tlsError());
    // The library ignores unknown names beside known ones: each one is
    // checked on its own, so that a misspelt suite is not silently dropped.
    if (!policy.ciphersuites.empty())
    {
        std::string_view rest = policy.ciphersuites;
        while (!rest.empty())
        {
            const std::string name(rest.substr(0, rest.find(':')));
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
            if (SSL_CTX_set_ciphersuites(context, name.c_str()) != 1)
                throw StartupError("--ciphersuites '" + policy.ciphersuites + "': unknown TLS 1.3 cipher suite '" +
                                   name + "'");
        }
        if (SSL_CTX_set_ciphersuites(context, policy.ciphersuites.c_str()) != 1)
            throw StartupError("--ciphersuites '" + policy.ciphersuites + "'", tlsError());
    }
    if (!policy.ciphers.empty() && SSL_CTX_set_cipher_list(context, policy.ciphers.c_str()) != 1)
        throw StartupError("--ciphers '" + policy.ciphers + "'", tlsError());
    if (policy.answerHttp)
        SSL_CTX_set_alpn_select_cb(context, selectHttp, nullptr);
}
} // namespace

ssl::context makeServerContext(const TlsFiles& files, const TlsPolicy& policy)
{
    ssl::context context = createContext();

    error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
    throwIfFailed(ec, "set_options");
    // An encrypted key is refused rather than prompted for: there is no one
    // to type a pass phrase.
    context.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
    throwIfFailed(ec, "set_password_callback");
    context.use_certificate_chain_file(files.certificateChain, ec);
    throwIfTlsFailed(ec, "use_certificate_chain_file");
    context.use_private_key_file(files.privateKey, ssl::context::pem, ec);
    throwIfTlsFailed(ec, "use_private_key_file");
    if (!files.secondChain.empty())
        addSecondCertificate(context.native_handle(), files);
    context.use_tmp_dh_file(files.dhParameters, ec);
    throwIfTlsFailed(ec, "use_tmp_dh_file");
    applyPolicy(context.native_handle(), policy);
    if (!files.clientCa.empty())
        requireClientCertificates(context.native_handle(), files);
    if (!files.ticketKeys.empty())
        TicketKeys::load(files.ticketKeys).install(context.native_handle());
    // The key exchange a client may pick. The library's default list runs up
    // to 8192-bit finite-field groups, whose key share costs the server a
    // hundred times an X25519 one while the client can send it for nothing:
    // a few such hellos a second would keep the worker busy. What is left is
    // what clients offer anyway, the dearest no dearer than the 2048-bit
    // group that TLS 1.2 key exchange uses with the parameter file.
    if (SSL_CTX_set1_groups_list(context.native_handle(), keyExchangeGroups) != 1)
        throw StartupError("set1_groups_list", tlsError());
    return context;
}
