/*
 * Keeps one 64-bit Mersenne Twister behind a mutex, built on the first call of nextRandom as a
 * function-local static and seeded from eight draws of std::random_device.
 */
#include "utils/random.h"

#include <mutex>
#include <random>

namespace tavrin::utils {

namespace {

struct ProcessRandom {
    std::mutex mutex;
    std::mt19937_64 engine;
    ProcessRandom() {
        std::random_device source;
        std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
        engine.seed(seed);
    }
};

ProcessRandom& processRandom() {
    static ProcessRandom instance;
    return instance;
}

}  // namespace

uint64_t nextRandom() {
    ProcessRandom& r = processRandom();
    // Each draw advances the engine's shared state, so callers on different threads take turns.
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.engine();
}

}  // namespace tavrin::utils
