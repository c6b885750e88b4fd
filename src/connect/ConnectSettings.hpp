#pragma once

#include "common/Net.hpp"
#include "net/PublicKeyPin.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

/// What tlsocks-connect was told on its command line, built once at start-up
/// and only read afterwards.
struct ConnectSettings
{
    /// Where local programs connect.
    tcp::endpoint listenEndpoint{asio::ip::address_v4::loopback(), 1080};
    /// --allow-non-loopback: the listening address may be reachable from
    /// other machines (and then local clients must log in).
    bool allowNonLoopback = false;
    /// --local-user and --local-password-file: what local clients must
    /// present; both empty: local clients use "no authentication".
    std::string localUserName;
    std::string localPassword;

    /// The tlsocks server: a host name or an IP address, and its port.
    std::string serverHost;
    std::uint16_t serverPort = 0;
    /// The name the server's certificate must carry, and the name sent in
    /// the TLS hello; the host of --server unless --server-name is given.
    std::string serverName;
    /// --ca: PEM certificates to trust instead of the system's store.
    std::string caFile;
    /// --pin: public keys the server's certificate may carry; empty: no pin.
    std::vector<pin::Digest> pins;
    /// --cert and --key: the client certificate (a PEM chain) and its
    /// unencrypted key, presented when the server asks for one; both empty:
    /// none.
    std::string certFile;
    std::string keyFile;
    /// The login at the server; both empty with a client certificate that
    /// stands for the login.
    std::string userName;
    std::string password;
    /// From the start of a session's connection to the server until the
    /// server's reply to its request.
    std::chrono::seconds serverTimeout{30};

    /// Local clients must log in with a user name and password.
    bool localLogin() const { return !localUserName.empty(); }
    /// No login at the server: the greeting offers "no authentication" alone,
    /// and the server knows this client by its certificate.
    bool loginByCertificate() const { return !certFile.empty() && userName.empty(); }
};
