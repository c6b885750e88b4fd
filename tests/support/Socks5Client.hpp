#pragma once

#include "support/ProxyRunner.hpp"
#include "support/TlsClient.hpp"

#include <array>
#include <memory>
#include <string>

// The client side of the dialogue, written out by hand from the protocol so
// that the tests do not share the server's own encoders.

inline Bytes userPasswordGreeting() { return bytes({0x05, 0x01, 0x02}); }
inline Bytes noAuthGreeting() { return bytes({0x05, 0x01, 0x00}); }

inline Bytes loginRequest(const std::string& user = testUser, const std::string& password = testPassword)
{
    Bytes out{0x01, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

inline Bytes portBytes(std::uint16_t port)
{
    return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

inline Bytes connectDomain(const std::string& name, std::uint16_t port)
{
    Bytes out{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    return concat({out, portBytes(port)});
}

inline Bytes connectIpv4(std::array<std::uint8_t, 4> address, std::uint16_t port)
{
    Bytes out{0x05, 0x01, 0x00, 0x01};
    out.insert(out.end(), address.begin(), address.end());
    return concat({out, portBytes(port)});
}

/// The success reply is the request with its second byte set to 0x00.
inline Bytes replyTo(Bytes request)
{
    request[1] = 0x00;
    return request;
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
