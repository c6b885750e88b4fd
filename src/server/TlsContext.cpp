#include "server/TlsContext.hpp"

#include "server/StartupError.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace
{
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
} // namespace

ssl::context makeServerContext(const TlsFiles& files)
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
    return context;
}
