#pragma once

#include "common/Net.hpp"

#include <cstddef>

/// What an attempt at a stream operation still waits for.
enum class StreamWait
{
    none,
    readable,
    writable
};

/// What one attempt of an operation came to: done (with an error or a byte
/// count) when `wait` is none. The streams a relay joins (the TLS stream, the
/// plain TCP one) try their reads and writes at once with it, and wait for
/// their socket only when it is not ready.
struct StreamAttempt
{
    StreamWait wait;
    error_code ec;
    std::size_t bytes;
};
