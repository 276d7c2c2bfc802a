// Waiting in tests: until a condition holds, with a generous upper bound, for events that have no
// signal of their own to wait on.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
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

// The calling thread's id, as threadSleeps takes it.
inline pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel (state S: on a lock, a condition
// variable, I/O or a timer). A thread that has started a call and then sleeps is blocked in it.
inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the state follows the command name in parentheses
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace testsupport
