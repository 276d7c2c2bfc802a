// Runs of failed receive calls: one line when each ends (a call received again, the concentrator
// restarted meanwhile, or the limit reached, which asks for a restart).
#include "sx1301/receive_failures.h"

#include "support/stdout_capture.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace tavrin::sx1301;
using namespace std::chrono_literals;

TEST(ReceiveFailures, EachRunOfFailuresIsOneLineWhenItEnds) {
    // A receive call: failed at `at` (ms after the start), or received; in the concentrator's `run`.
    struct Call {
        bool failed;
        int at;
        uint64_t run;
        bool restart;  // what `failed` answers
    };
    struct Row {
        std::string name;
        std::vector<Call> calls;
        std::vector<std::string> lines;
    } rows[] = {
        {"received again", {{true, 0, 1, false}, {true, 100, 1, false}, {true, 200, 1, false}, {false, 300, 1, false}},
         {"ERROR: failed to fetch packets: 3 calls in 200 ms failed, then received again"}},
        {"one call", {{true, 40, 1, false}, {false, 50, 1, false}, {false, 60, 1, false}},
         {"ERROR: failed to fetch packets: 1 call in 0 ms failed, then received again"}},
        {"to the limit",
         {{true, 0, 1, false}, {true, 500, 1, false}, {true, 999, 1, false}, {true, 1000, 1, true}, {false, 1100, 2, false}},
         {"ERROR: failed to fetch packets: 4 calls in 1000 ms failed, restarting the concentrator"}},
        {"a new streak after the limit",
         {{true, 0, 1, false}, {true, 1000, 1, true}, {true, 1100, 1, false}, {true, 2099, 1, false}, {true, 2100, 1, true}},
         {"ERROR: failed to fetch packets: 2 calls in 1000 ms failed, restarting the concentrator",
          "ERROR: failed to fetch packets: 3 calls in 1000 ms failed, restarting the concentrator"}},
        {"restarted meanwhile, then received", {{true, 0, 1, false}, {true, 100, 1, false}, {false, 200, 2, false}},
         {"ERROR: failed to fetch packets: 2 calls in 100 ms failed, then the concentrator was restarted"}},
        // The failures of the new run are a streak of their own, counted from their first.
        {"restarted meanwhile, failing again",
         {{true, 0, 1, false}, {true, 900, 2, false}, {true, 1800, 2, false}, {true, 1900, 2, true}},
         {"ERROR: failed to fetch packets: 1 call in 0 ms failed, then the concentrator was restarted",
          "ERROR: failed to fetch packets: 3 calls in 1000 ms failed, restarting the concentrator"}},
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::StdoutCapture out;
        ReceiveFailures failures(1000ms);
        for (const Call& call : row.calls) {
            if (call.failed) {
                EXPECT_EQ(failures.failed(t0 + std::chrono::milliseconds(call.at), call.run), call.restart) << call.at;
            } else {
                failures.received(call.run);
            }
        }
        EXPECT_EQ(testsupport::linesOf(out.finish()), row.lines);
    }
}
