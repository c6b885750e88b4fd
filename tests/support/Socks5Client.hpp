#pragma once

#include "support/ProxyRunner.hpp"
#include "support/Socks5Messages.hpp"
#include "support/TlsClient.hpp"

#include <array>
#include <memory>
#include <string>

// The client side of the dialogue: the messages of Socks5Messages.hpp with
// the test credentials, and clients that have got as far as the relay.

using socks5client::connectDomain;
using socks5client::connectIpv4;
using socks5client::portBytes;
using socks5client::replyTo;

inline Bytes userPasswordGreeting() { return socks5client::greeting(0x02); }
inline Bytes noAuthGreeting() { return socks5client::greeting(0x00); }

inline Bytes loginRequest(const std::string& user = testUser, const std::string& password = testPassword)
{
    return socks5client::login(user, password);
}

/// A client that has completed the TLS handshake, or nullptr.
inline std::unique_ptr<TlsClient> handshakenClient(std::uint16_t port)
{
    auto client = std::make_unique<TlsClient>(port);
    if (!client->handshake())
        return nullptr;
    return client;
}

/// Greets, logs in and sends the request in one piece, then reads the
/// method reply, the status and the connect reply. nullptr when any of
/// them is missing or wrong.
inline std::unique_ptr<TlsClient> connectThrough(std::uint16_t proxyPort, const Bytes& request,
                                                 const Bytes& trailing = {})
{
    auto client = handshakenClient(proxyPort);
    if (!client || !client->send(concat({userPasswordGreeting(), loginRequest(), request, trailing})))
        return nullptr;
    auto answers = client->readExact(4 + request.size());
    if (!answers || *answers != concat({bytes({0x05, 0x02, 0x01, 0x00}), replyTo(request)}))
        return nullptr;
    return client;
}

/// Deterministic pseudo-random bytes.
inline Bytes randomBytes(std::size_t size, std::uint32_t seed = 1)
{
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}
