#include "connect/ServerCertificateCheck.hpp"

#include "common/StartupError.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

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
