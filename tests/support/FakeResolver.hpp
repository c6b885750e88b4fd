#pragma once

#include <cstddef>

// Linking support/FakeResolver.cpp into a test program puts a getaddrinfo in
// front of the C library's, so lookups never leave the machine:
//   "localhost" and numeric addresses   -> the C library, as usual
//   a null host (empty name)            -> the C library (loopback addresses)
//   NAME.test                           -> 127.0.0.1
//   first-refuses.test                  -> 127.0.0.2, then 127.0.0.1
//   hang-N.test                         -> blocks until releaseHangingLookups()
//   anything else                       -> EAI_NONAME ("Host not found (authoritative)")

/// Lets every blocked hang-N.test lookup finish (with EAI_NONAME), now and later.
void releaseHangingLookups();
/// Blocks hang-N.test lookups again.
void holdHangingLookups();
/// Number of lookups blocked right now.
std::size_t hangingLookups();
