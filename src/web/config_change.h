// Configuration changes made from the console ("forwarder-config/patch"), one at a time, each
// answered within kConfigChangeAnswerTime of its arrival whatever the radio does.
//
// A change is checked against every rule of the threads' readers (and of the concentrator library)
// before the file is rewritten; a refused one leaves the file and the threads as they were (400).
// Then both threads reload the document and the radio thread restarts the concentrator with it:
// - it runs with the new settings: success;
// - its first start with them fails: an error saying the settings were saved, that the
//   concentrator did not start and why, and that the start is retried every 3 s (the file keeps
//   the change: the fault may be the board's);
// - the library refuses the settings: the previous file is put back byte for byte, both threads
//   reload it and the concentrator restarts with it, and the answer is 400 with the library's
//   reason and how the concentrator stands now. The file never keeps settings the library refused.
// When the radio thread has not reported by the answer time, the answer says the settings were
// saved and the concentrator has not reported; the change still runs to its end (a refusal is
// still undone) and keeps its turn until then. A change that does not get its turn by its answer
// time changes nothing and is answered 503.
#pragma once

#include "utils/json.h"
#include "utils/promise.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>

namespace tavrin::web {

struct Context;

// A configuration change is answered within this time of its arrival.
inline constexpr std::chrono::milliseconds kConfigChangeAnswerTime{10000};
// Replaces kConfigChangeAnswerTime (whole milliseconds; for tests).
inline constexpr const char* kConfigChangeAnswerTimeVariable = "TAVRIN_PATCH_ANSWER_MS";

// Whose turn it is to change the configuration: one change at a time, in order of arrival.
class ConfigChangeTurns {
public:
    using Clock = std::chrono::steady_clock;

    // Completes with true once the caller's turn has come (it holds it until `release`), or with
    // false when `deadline` comes first.
    boost::asio::awaitable<bool> take(Clock::time_point deadline);
    // Hands the turn to the next change waiting, if any.
    void release();

private:
    bool held_ = false;
    std::deque<tavrin::utils::Promise<bool>> waiting_;
};

// Applies `patch` (an object) to the configuration as described above; completes with the
// route's reply {"output":{}} or raises quillserver::HttpException (400 refused, 503 not started,
// not reported in time, or no turn). Failures of the file or of the threads' messages pass through.
boost::asio::awaitable<tavrin::utils::Json> changeConfiguration(std::shared_ptr<Context> ctx, tavrin::utils::Json patch);

}  // namespace tavrin::web
