// MurmurHash3, x86 32-bit variant. The worker's duplicate filter keys every received payload with
// it (seed 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::worker {

uint32_t murmurHash3x86_32(const void* data, size_t length, uint32_t seed = 0);

inline uint32_t murmurHash3x86_32(std::span<const uint8_t> bytes, uint32_t seed = 0) {
    return murmurHash3x86_32(bytes.data(), bytes.size(), seed);
}

inline uint32_t murmurHash3x86_32(std::string_view text, uint32_t seed = 0) {
    return murmurHash3x86_32(text.data(), text.size(), seed);
}

// The hash value of a payload as the duplicate filter stores it: the 32-bit hash with seed 0,
// taken as a non-negative signed 64-bit integer (0 .. 4294967295).
inline int64_t payloadHash(std::span<const uint8_t> payload) {
    return static_cast<int64_t>(murmurHash3x86_32(payload, 0));
}

}  // namespace tavrin::worker
