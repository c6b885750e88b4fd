#include "connect/ServerCertificateCheck.hpp"

#include "common/StartupError.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace
{
ssl::context createClientContext()
{
    try
    {
        return ssl::context(ssl::context::tls_client);
    }
    catch (const boost::system::system_error& e)
    {
        throw StartupError("context", e.code());
    }
}

/// Why the library could not load a file: `unreadable` when it found no
/// PEM of the kind, else the library's reason (a digest too weak, say).
std::string loadFailure(const char* unreadable)
{
    const unsigned long error = ERR_peek_error();
    const char* reason = ERR_reason_error_string(error);
    ERR_clear_error();
    if (reason == nullptr || ERR_GET_LIB(error) == ERR_LIB_PEM || ERR_GET_REASON(error) == ERR_R_PEM_LIB ||
        ERR_GET_LIB(error) == ERR_LIB_OSSL_STORE || ERR_GET_LIB(error) == ERR_LIB_OSSL_DECODER)
        return unreadable;
    return reason;
}

/// Refuses a file that cannot be opened, with the system's reason rather
/// than the TLS library's.
void requireReadable(const char* option, const std::string& path)
{
    if (!std::ifstream(path))
        throw StartupError(std::string(option) + " '" + path + "': " + std::strerror(errno));
}

/// A key under a pass phrase is refused, never asked for on a terminal;
/// `asked` notes that it was one.
int noPassPhrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    return 0;
}

/// The key of a PEM file; null when there is none that can be read
/// without a pass phrase (then `encrypted` says whether it wanted one).
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> readKey(const std::string& path, bool& encrypted)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
    return {in ? PEM_read_bio_PrivateKey(in.get(), nullptr, &noPassPhrase, &encrypted) : nullptr, EVP_PKEY_free};
}

/// --cert and --key: the chain and the key the client presents when the
/// server asks for a certificate.
void useClientCertificate(SSL_CTX* ctx, const ConnectSettings& settings)
{
    if (settings.certFile.empty())
        return;
    requireReadable("--cert", settings.certFile);
    requireReadable("--key", settings.keyFile);
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1)
        throw StartupError("--cert '" + settings.certFile + "': " + loadFailure("no PEM certificate"));
    bool encrypted = false;
    const auto key = readKey(settings.keyFile, encrypted);
    if (!key)
        throw StartupError("--key '" + settings.keyFile + "': " +
                           (encrypted ? "the key is under a pass phrase, which is never asked for: "
                                        "give the key unencrypted"
                                      : loadFailure("no PEM private key")));
    // A key of another type would sit beside the certificate unused, hence
    // the check of the pair after the key is taken.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    {
        ERR_clear_error();
        throw StartupError("--key '" + settings.keyFile + "': not the key of the certificate of --cert '" +
                           settings.certFile + "'");
    }
}

bool isIpAddress(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}
} // namespace

ServerCertificateCheck::ServerCertificateCheck(const ConnectSettings& settingsIn)
    : settings(settingsIn),
      tlsContext(createClientContext()),
      chainChecked(settings.pins.empty() || !settings.caFile.empty())
{
    SSL_CTX* ctx = tlsContext.native_handle();
    error_code ec;
    tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
    throwIfFailed(ec, "set_options");
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw StartupError("set_min_proto_version: refused");
    if (!settings.caFile.empty())
    {
        // Read by hand first, so that a missing file is reported with the
        // system's reason rather than the TLS library's.
        if (!std::ifstream(settings.caFile))
            throw StartupError("--ca '" + settings.caFile + "': " + std::strerror(errno));
        if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1)
        {
            const char* reason = ERR_reason_error_string(ERR_peek_last_error());
            throw StartupError("--ca '" + settings.caFile + "': " +
                               (reason != nullptr ? reason : "no PEM certificate"));
        }
    }
    else if (chainChecked && SSL_CTX_set_default_verify_paths(ctx) != 1)
        throw StartupError("set_default_verify_paths: the system's certificate store cannot be read");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &ServerCertificateCheck::verify, this);
    useClientCertificate(ctx, settings);
}

int ServerCertificateCheck::pinSlot()
{
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

void ServerCertificateCheck::prepare(SSL* ssl, std::string& presentedPin) const
{
    SSL_set_ex_data(ssl, pinSlot(), &presentedPin);
    const std::string& name = settings.serverName;
    const bool address = isIpAddress(name);
    // RFC 6066: an IP address is never sent as a server name.
    if (!address)
        SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!chainChecked)
        return;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (address)
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
    {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }
}

int ServerCertificateCheck::verify(X509_STORE_CTX* store, void* self)
{
    const auto& check = *static_cast<const ServerCertificateCheck*>(self);
    // The chain, its dates and the name, as the library checks them.
    if (check.chainChecked && X509_verify_cert(store) <= 0)
        return 0;
    if (check.settings.pins.empty())
        return 1;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!check.chainChecked)
    {
        // The pin vouches for the key, not for how long the certificate holds.
        if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
            return X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED), 0;
        if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0)
            return X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_NOT_YET_VALID), 0;
    }
    const auto digest = pin::ofCertificate(leaf);
    const auto& pins = check.settings.pins;
    if (digest && std::find(pins.begin(), pins.end(), *digest) != pins.end())
        return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* presented = ssl != nullptr ? static_cast<std::string*>(SSL_get_ex_data(ssl, pinSlot())) : nullptr;
    if (presented != nullptr)
        *presented = digest ? pin::text(*digest) : "unreadable";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

std::string ServerCertificateCheck::failureText(SSL* ssl, const error_code& ec,
                                                const std::string& presentedPin,
                                                const std::string& serverName)
{
    const long result = SSL_get_verify_result(ssl);
    switch (result)
    {
    case X509_V_OK:
        if (const auto refusal = clientCertificateRefusal(ec, SSL_get_certificate(ssl) != nullptr); !refusal.empty())
            return refusal;
        return "TLS handshake failed: " + ec.message();
    case X509_V_ERR_APPLICATION_VERIFICATION:
        return "certificate refused: its public key " + presentedPin + " is not pinned";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "certificate refused: it is not for " + serverName;
    default:
        return std::string("certificate refused: ") + X509_verify_cert_error_string(result);
    }
}

std::string ServerCertificateCheck::clientCertificateRefusal(const error_code& ec, bool presented)
{
    const auto code = static_cast<unsigned long>(ec.value());
    if (ec.category() != asio::error::get_ssl_category() || ERR_GET_LIB(code) != ERR_LIB_SSL)
        return {};
    switch (ERR_GET_REASON(code))
    {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return (presented ? "refused the client certificate: " : "wants a client certificate (--cert and --key): ") +
               ec.message();
    default:
        return {};
    }
}
