// The receive calls that fail in a row. Each run of failures is one line, when it ends: the next
// call received, the concentrator was restarted meanwhile, or the calls have failed for the limit,
// after which the concentrator is to be restarted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavrin::sx1301 {

class ReceiveFailures {
public:
    using Clock = std::chrono::steady_clock;

    // How long receive calls may fail in a row before the concentrator is restarted.
    static constexpr std::chrono::milliseconds kLimit{5000};

    explicit ReceiveFailures(std::chrono::milliseconds limit = kLimit) : limit_(limit) {}

    // A receive call failed at `now`, in the concentrator's run `run`. True when the calls have
    // failed for the limit: the line "..., restarting the concentrator" is written and the run of
    // failures ends.
    bool failed(Clock::time_point now, uint64_t run);
    // A receive call succeeded in the run `run`: a run of failures before it ends with its line.
    void received(uint64_t run);

private:
    // Ends a run of failures of an earlier run of the concentrator with its line.
    void endIfRestarted(uint64_t run);
    void end(const char* how);

    std::chrono::milliseconds limit_;
    uint64_t run_ = 0;           // the concentrator's run the failures came in
    Clock::time_point since_{};  // the first of them
    Clock::time_point last_{};   // the last of them
    std::size_t calls_ = 0;      // none while 0
};

}  // namespace tavrin::sx1301
