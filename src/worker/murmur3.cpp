/*
 * Hashes the byte range four bytes at a time, mixing each block into a running 32-bit state, then
 * folds in the one to three leftover bytes and the length, and scrambles the result in a final
 * mixing step.
 */
#include "worker/murmur3.h"

namespace tavrin::worker {


namespace {

// Callers pass only 13 or 15, so both shifts stay below 32.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

}  // namespace

uint32_t murmurHash3x86_32(const void* data, size_t length, uint32_t seed) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t blocks = length / 4;
    constexpr uint32_t c1 = 0xcc9e2d51U;
    constexpr uint32_t c2 = 0x1b873593U;
    uint32_t h1 = seed;

    for (size_t i = 0; i < blocks; ++i) {
        // Blocks are read little-endian whatever the host's byte order.
        const uint8_t* p = bytes + i * 4;
        uint32_t k1 = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64U;
    }

    const uint8_t* tail = bytes + blocks * 4;
    uint32_t k1 = 0;
    // length & 3 counts the bytes past the last full block: length 7 gives one block, then case 3
    // mixes tail[2], tail[1] and tail[0] as a little-endian partial word.
    switch (length & 3) {
        case 3: k1 ^= uint32_t{tail[2]} << 16; [[fallthrough]];
        case 2: k1 ^= uint32_t{tail[1]} << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
    }

    // Mixing in the length keeps "ab" and "ab\0" apart, whose tails XOR to the same k1; only its
    // low 32 bits count.
    h1 ^= static_cast<uint32_t>(length);
    return fmix32(h1);
}

}  // namespace tavrin::worker
