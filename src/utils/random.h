// The process-wide pseudo-random generator: seeded once from the system's source of randomness on
// first use, safe to call from any thread. Not for secrets (use libsodium for those).
#pragma once

#include <cstdint>

namespace tavrin::utils {

// The generator's next 64-bit value.
uint64_t nextRandom();

}  // namespace tavrin::utils
