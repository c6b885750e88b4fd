#pragma once

#include "net/PublicKeyPin.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// What a user needs to reach a tlsocks server, in one line to hand over:
///   tlsocks://USER@HOST:PORT/?pin=sha256%3A...
/// The user name is percent-encoded (every byte but A-Z a-z 0-9 - . _ ~), an
/// IPv6 host is in brackets, and each public key the server may show is one
/// pin= parameter. A link never carries a password. docs/link.md has the rules.
struct ServerLink
{
    /// A host name, an IPv4 address or an IPv6 address (without brackets).
    std::string host;
    std::uint16_t port = 0;
    /// The public keys the server's certificate may carry: at least one.
    std::vector<pin::Digest> pins;
    /// The login's user name, 1 to 255 bytes.
    std::string userName;

    /// Longest link taken: far more than the longest host, user name and
    /// pins need.
    static constexpr std::size_t maxSize = 2048;
    /// Most pins in one link: a key, its successor, and a second key type.
    static constexpr std::size_t maxPins = 8;
    static constexpr std::string_view scheme = "tlsocks://";

    /// The link text; the fields must be good (checkHost() passes, a port,
    /// one to maxPins pins, a user name of 1 to 255 bytes).
    std::string text() const;

    /// Reads `text` into `link`: exactly the form text() writes, with one or
    /// more pins. Returns why it cannot be taken (a phrase that never repeats
    /// a password), or nothing.
    static const char* parse(std::string_view text, ServerLink& link);

    /// Why a host cannot stand in a link (the host as given, `bracketed` when
    /// it was written in brackets), or nothing.
    static const char* checkHost(std::string_view host, bool bracketed);

    /// The link as a refusal may show it: a password after the user name and
    /// the value of any parameter other than pin are replaced by "...", and
    /// an over-long link is cut.
    static std::string shown(std::string_view text);
};
