#include "server/TlsContext.hpp"

#include "server/StartupError.hpp"

#include <openssl/ssl.h>

namespace
{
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
    throwIfFailed(ec, "use_certificate_chain_file");
    context.use_private_key_file(files.privateKey, ssl::context::pem, ec);
    throwIfFailed(ec, "use_private_key_file");
    context.use_tmp_dh_file(files.dhParameters, ec);
    throwIfFailed(ec, "use_tmp_dh_file");
    return context;
}
