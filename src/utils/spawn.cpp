/*
 * Keeps a name for each thread, "main" until one is set, and writes an error that escaped a thread
 * to standard error as one line naming that thread.
 */
#include "utils/spawn.h"

#include <unistd.h>

#include <cstring>

namespace tavrin::utils {

namespace {

std::string& threadNameSlot() {
    thread_local std::string name = "main";
    return name;
}

}  // namespace

void setCurrentThreadName(std::string name) { threadNameSlot() = std::move(name); }

const std::string& currentThreadName() { return threadNameSlot(); }

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void reportEscapedError(std::exception_ptr error) {
    std::string line = "thread " + currentThreadName() + ": unhandled error: " + errorText(error) + "\n";
    // One direct write of the whole line with its result dropped, so a failed or short write is
    // not retried.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace tavrin::utils
