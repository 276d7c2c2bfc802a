// Waiting in tests: until a condition holds, with a generous upper bound, for events that have no
// signal of their own to wait on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Checks `condition` every `step` until it holds (true) or `limit` has passed (false; the
// condition is checked once more at the end).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
