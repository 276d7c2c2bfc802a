/*
 * Keeps a per-thread name, which starts as "main" on every thread until setCurrentThreadName
 * replaces it, and turns an escaped exception into one error line naming that thread.
 */
#include "utils/co_spawn.h"

#include "utils/log.h"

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
        // Rethrowing is the only way to reach the message of the stored exception.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void reportEscapedError(std::exception_ptr error) {
    writeErrorLine("thread " + currentThreadName() + ": unhandled error: " + errorText(error));
}

}  // namespace tavrin::utils
