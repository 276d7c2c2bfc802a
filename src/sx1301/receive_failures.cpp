/*
 * Groups the failed receive calls that come in a row within one concentrator run into a single log
 * line, written when the streak ends. failed and received are to be called for every receive
 * outcome.
 */
#include "sx1301/receive_failures.h"

#include "utils/log.h"

#include <string>

using tavrin::utils::writeLogLine;

namespace tavrin::sx1301 {

void ReceiveFailures::end(const char* how) {
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(last_ - since_);
    writeLogLine("ERROR: failed to fetch packets: " + std::to_string(calls_) + (calls_ == 1 ? " call" : " calls") +
                 " in " + std::to_string(lasted.count()) + " ms failed" + how);
    calls_ = 0;
}

void ReceiveFailures::endIfRestarted(uint64_t run) {
    if (calls_ > 0 && run_ != run) end(", then the concentrator was restarted");
}

bool ReceiveFailures::failed(Clock::time_point now, uint64_t run) {
    endIfRestarted(run);
    if (calls_++ == 0) {
        run_ = run;
        since_ = now;
    }
    last_ = now;
    // The limit is measured from the first failure: with 5000 ms, failures at 0 and 4999 ms return
    // false, and one at 5000 ms returns true.
    if (now - since_ < limit_) return false;
    end(", restarting the concentrator");
    return true;
}

void ReceiveFailures::received(uint64_t run) {
    endIfRestarted(run);
    if (calls_ > 0) end(", then received again");
}

}  // namespace tavrin::sx1301
