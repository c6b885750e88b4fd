#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// Relay buffers of one event loop's thread: taken when bytes flow, given
/// back when they stop. An idle session holds none, and a session that goes
/// quiet after a transfer gives its memory back at once; the few buffers
/// kept spare make taking one cost no allocation while data flows.
///
/// Buffers are of one size at a time, the size last asked for: a changed
/// setting empties the spares.
class BufferPool
{
public:
    using Buffer = std::unique_ptr<std::uint8_t[]>;

    /// Spare buffers a thread keeps, whatever their size.
    static constexpr std::size_t maxSpares = 16;

    /// A buffer of `size` bytes, not cleared: a relay writes every byte by a
    /// read before it uses it.
    static Buffer take(std::size_t size)
    {
        Spares& spares = local();
        if (spares.size == size && !spares.buffers.empty())
        {
            Buffer buffer = std::move(spares.buffers.back());
            spares.buffers.pop_back();
            return buffer;
        }
        return std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }

    /// Takes back a buffer of `size` bytes (freed if the spares are full).
    static void giveBack(Buffer buffer, std::size_t size)
    {
        if (!buffer)
            return;
        Spares& spares = local();
        if (spares.size != size)
        {
            spares.buffers.clear();
            spares.size = size;
        }
        if (spares.buffers.size() < maxSpares)
            spares.buffers.push_back(std::move(buffer));
    }

private:
    struct Spares
    {
        Spares() { buffers.reserve(maxSpares); }

        std::size_t size = 0;
        std::vector<Buffer> buffers;
    };

    static Spares& local()
    {
        thread_local Spares spares;
        return spares;
    }
};
