#pragma once

#include "common/Net.hpp"
#include "connect/ConnectSettings.hpp"

#include <openssl/ssl.h>

#include <string>

/// The TLS client context toward the tlsocks server, and the check of the
/// server's certificate, which is never off:
///
/// - by default the chain must lead to a certificate of the system's store
///   (or, with --ca, of that file), and the certificate must carry the
///   server's name (or, for an IP address, that address);
/// - with --pin and without --ca, the certificate's public key must be one
///   of the pinned ones instead, which works with a self-signed certificate;
///   its dates are still checked;
/// - with --pin and --ca, both.
///
/// The check runs inside the handshake, so a refused server never sees a
/// byte of the login.
///
/// The context also holds the client certificate of --cert and --key, which
/// the library presents when the server asks for one.
class ServerCertificateCheck
{
public:
    /// Builds the context: TLS 1.2 at least, the trusted certificates, the
    /// check, the client certificate. Throws StartupError (a --ca, --cert or
    /// --key file that cannot be read, a key that is not the certificate's).
    explicit ServerCertificateCheck(const ConnectSettings& settings);

    ServerCertificateCheck(const ServerCertificateCheck&) = delete;
    ServerCertificateCheck& operator=(const ServerCertificateCheck&) = delete;

    ssl::context& context() { return tlsContext; }

    /// Sets up one connection before its handshake: the name sent in the
    /// hello and the name or address the certificate must carry. `presentedPin`
    /// receives the pin of a key that the pins refused; it must outlive the
    /// handshake.
    void prepare(SSL* ssl, std::string& presentedPin) const;

    /// Why a handshake failed, in words: the certificate's fault when the
    /// check refused it, else the TLS library's reason.
    static std::string failureText(SSL* ssl, const error_code& ec, const std::string& presentedPin,
                                   const std::string& serverName);

    /// The server's refusal of the client certificate (or of its absence) in
    /// words, when `ec` is the alert it sends for one; else empty. TLS 1.3
    /// sends that alert after the client's side of the handshake is over, so
    /// it can come with the first read.
    static std::string clientCertificateRefusal(const error_code& ec, bool presented);

private:
    static int verify(X509_STORE_CTX* store, void* self);
    /// The SSL ex_data slot that points to a connection's `presentedPin`.
    static int pinSlot();

    const ConnectSettings& settings;
    ssl::context tlsContext;
    /// The chain and the name are checked (no pin, or a pin with --ca).
    bool chainChecked;
};
