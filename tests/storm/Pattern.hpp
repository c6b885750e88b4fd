#pragma once

// A deterministic byte stream per seed: the sender generates it, the receiver
// regenerates it and compares byte for byte, so every relayed byte is checked
// without keeping a copy.

#include <cstddef>
#include <cstdint>

namespace storm
{
class Pattern
{
public:
    explicit Pattern(std::uint64_t seed) : seed(seed) {}

    /// Byte at a position of the stream.
    std::uint8_t at(std::uint64_t position) const
    {
        return static_cast<std::uint8_t>(word(position / 8) >> (8 * (position % 8)));
    }

    /// Writes `size` bytes of the stream, starting at `position`, to `out`.
    void fill(std::uint64_t position, std::uint8_t* out, std::size_t size) const
    {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = at(position + i);
    }

    /// Offset of the first byte that differs from the stream, or `size` if none.
    std::size_t firstMismatch(std::uint64_t position, const std::uint8_t* data, std::size_t size) const
    {
        for (std::size_t i = 0; i < size; ++i)
            if (data[i] != at(position + i))
                return i;
        return size;
    }

private:
    std::uint64_t word(std::uint64_t index) const
    {
        // splitmix64 finaliser over (seed, index)
        std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    std::uint64_t seed;
};
} // namespace storm
