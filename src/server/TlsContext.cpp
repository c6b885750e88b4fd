#include "server/TlsContext.hpp"

#include "common/StartupError.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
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
    context.use_tmp_dh_file(files.dhParameters, ec);
    throwIfTlsFailed(ec, "use_tmp_dh_file");
    applyPolicy(context.native_handle(), policy);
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
