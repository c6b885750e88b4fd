#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// The keys that seal TLS session tickets, read from a file that every
/// instance behind a balancer shares, so that a client resumes its session
/// on whichever instance it reaches next.
///
/// The file holds one key per line: the base64 of 80 random bytes (`openssl
/// rand 80 | base64 -w0`), laid out as HAProxy's tls-ticket-keys take them:
/// a 16-byte key name, a 32-byte AES-256 key, a 32-byte HMAC-SHA256 key.
/// The first key seals new tickets; every key opens the tickets it sealed,
/// and a client that comes with a ticket of an older key gets a new one. To
/// rotate: put a new key first, keep the old ones below it for a ticket's
/// lifetime, reload. Empty lines and lines starting with '#' are skipped.
class TicketKeys
{
public:
    struct Key
    {
        std::array<std::uint8_t, 16> name;
        std::array<std::uint8_t, 32> aes;
        std::array<std::uint8_t, 32> hmac;
    };

    /// Bytes of one key.
    static constexpr std::size_t keySize = 80;

    /// The keys of a file's content; `where` starts every refusal's text.
    /// Throws StartupError.
    static TicketKeys parse(std::string_view content, const std::string& where);
    /// The keys of a file that no one but its owner may read. Throws StartupError.
    static TicketKeys load(const std::string& path);

    TicketKeys(TicketKeys&&) = default;
    ~TicketKeys();

    const std::vector<Key>& keys() const { return all; }

    /// From now on the context seals and opens tickets with these keys
    /// (the context keeps a copy).
    void install(SSL_CTX* context) const;

private:
    TicketKeys() = default;

    std::vector<Key> all;
};
