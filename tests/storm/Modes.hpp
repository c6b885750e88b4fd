#pragma once

// The modes of tlsocks-storm, one function each; main() picks one by name.

#include "Common.hpp"

namespace storm
{
/// Good clients relaying checked bytes, interleaved with every abuse kind.
int stormMode(const Options& o);
/// Good clients while the proxy's output is not read.
int stallMode(const Options& o);
/// Many concurrent idle relays: memory per session.
int holdMode(const Options& o);
/// Many concurrent relays moving checked bytes.
int bulkMode(const Options& o);
/// An echo destination on its own: prints its port, serves until killed.
int echoMode();
/// A client that stops reading a fast source.
int backpressureMode(const Options& o);
/// Connections that fall silent, cut by the handshake limit, beside good clients.
int silentMode(const Options& o);
/// Floods of wrong logins from one client, beside first logins from others.
int loginfloodMode(const Options& o);
/// Idle connections exhausting the descriptors.
int fdfloodMode(const Options& o);
/// Idle connections to the metrics endpoint, re-opened as they are cut,
/// beside scrapes that must be answered.
int metricsMode(const Options& o);
} // namespace storm
