/*
 * Serializes configuration changes and bounds how long a request waits for one. ConfigChangeTurns
 * lets one change hold the turn while later ones queue as promises, and each queued change gives
 * up at its own deadline. changeConfiguration takes the turn, starts the change as a detached
 * coroutine and waits for its answer until that same deadline. The change keeps running past that
 * time and hands the turn on only when it ends. A shared ChangeProgress lets a late answer say how
 * far the change got.
 */
#include "web/config_change.h"

#include "quillserver/http_error.h"
#include "threadproxy/thread_proxy.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/env_limit.h"
#include "utils/log.h"
#include "web/config_file.h"
#include "web/ctx.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <string>
#include <utility>

using tavrin::utils::Json;
using tavrin::utils::Promise;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

using quillserver::HttpErrorCode;

// A free turn is taken at once without suspending; otherwise a promise joins the queue and the
// caller waits until release grants it (true) or the deadline passes (false).
asio::awaitable<bool> ConfigChangeTurns::take(Clock::time_point deadline) {
    if (!held_) {
        held_ = true;
        co_return true;
    }
    // All changes wait the same time, so those that gave up are the first in line.
    while (!waiting_.empty() && waiting_.front().done()) waiting_.pop_front();
    Promise<bool> turn;
    waiting_.push_back(turn);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    timer.async_wait([turn](boost::system::error_code error) mutable {
        // A cancelled timer reports an error and leaves the promise alone; only a real expiry
        // gives up the place.
        if (!error) turn.setValue(false);
    });
    const bool granted = co_await turn.wait();
    // Cancelled once the wait is over, so the timer cannot fire later for a place already decided.
    timer.cancel();
    co_return granted;
}

// The turn goes straight to the oldest waiter still waiting, so held_ stays true across the
// hand-over and a new take cannot slip in between.
void ConfigChangeTurns::release() {
    while (!waiting_.empty()) {
        Promise<bool> next = waiting_.front();
        waiting_.pop_front();
        if (next.done()) continue;  // gave up at its answer time
        next.setValue(true);        // the turn passes on
        return;
    }
    held_ = false;
}

namespace {

using ChangeClock = std::chrono::steady_clock;

std::chrono::milliseconds configChangeAnswerTime() {
    static const std::chrono::milliseconds limit =
        utils::limitFromEnvironment(kConfigChangeAnswerTimeVariable, kConfigChangeAnswerTime, "configuration changes");
    return limit;
}

std::string durationText(std::chrono::milliseconds time) {
    // Whole seconds are shown in seconds and anything else in milliseconds: 30000 gives "30 s",
    // 1500 gives "1500 ms".
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

// How often the radio thread retries a start that failed.
constexpr const char* kStartRetryText = "the start is retried every 3 s";

// What one change has done so far, for the answer given at its answer time.
struct ChangeProgress {
    bool saved = false;
    std::string refused;  // why the concentrator refused the settings, once they were put back
};

// Both threads take the document, and the radio thread restarts the concentrator with it: its
// reply says how that went ({"state": "running" | "not started" | "refused", "reason": ...}).
asio::awaitable<Json> reloadAndRestart(Context& ctx, const Json& document) {
    // The worker's reply is awaited before the radio thread gets the document; the restart's reply
    // is the outcome returned.
    co_await ctx.proxy->ask("worker", "reload", document);
    co_await ctx.proxy->send("lora", "reload", document);
    Json outcome = co_await ctx.proxy->ask("lora", "restart", nullptr);
    co_return outcome;
}

std::string stateOf(const Json& outcome) {
    // A reply without a string state counts as not started, so it takes the 503 path rather than
    // success or undo.
    return outcome.is_object() && outcome.contains("state") && outcome["state"].is_string()
               ? outcome["state"].get<std::string>()
               : std::string("not started");
}

std::string reasonOf(const Json& outcome) {
    return outcome.is_object() && outcome.contains("reason") && outcome["reason"].is_string()
               ? outcome["reason"].get<std::string>()
               : std::string("no reason given");
}

// The change itself, from the check to the concentrator's restart; its answer goes to `answer`.
asio::awaitable<void> runChange(Context& ctx, Json patch, Promise<Json> answer, std::shared_ptr<ChangeProgress> progress) {
    // A refused patch becomes a 400 raised out of this coroutine; runChangeInTurn turns it into
    // the answer's error.
    api::ConfigRewrite rewrite;
    try {
        rewrite = co_await api::rewriteForwarderConfig(ctx, std::move(patch));
    } catch (const ConfigRefusedError& e) {
        quillserver::raiseHttpException(400, HttpErrorCode::InvalidFormat, e.what());
    }
    // Set once the file is written and before the threads reload, so an answer given at the
    // deadline says the settings were saved.
    progress->saved = true;
    const Json outcome = co_await reloadAndRestart(ctx, rewrite.merged);
    const std::string state = stateOf(outcome);
    if (state == "running") {
        answer.setValue(Json{{"output", Json::object()}});
        co_return;
    }
    if (state != "refused") {
        // Any state other than running or refused keeps the new file and answers 503.
        answer.setError(std::make_exception_ptr(quillserver::newHttpException(
            503, HttpErrorCode::UnspecifiedError,
            "the settings were saved, but the concentrator did not start with them (" + reasonOf(outcome) + "); " +
                kStartRetryText)));
        co_return;
    }
    // The settings are not taken: the previous file comes back, and the radio with it.
    const std::string reason = reasonOf(outcome);
    // The old text is restored without suspending, and the progress then records the refusal
    // instead of saved for an answer given at the deadline.
    api::restoreForwarderConfig(ctx, rewrite.previousText);
    progress->saved = false;
    progress->refused = reason;
    writeLogLine("configuration change undone: the concentrator refused it (" + reason + ")");
    const Json again = co_await reloadAndRestart(ctx, rewrite.previous);
    std::string message = "SX1301_conf: the concentrator refused the new settings (" + reason +
                          "); the previous configuration is back in the file and ";
    const std::string stateAgain = stateOf(again);
    if (stateAgain == "running") {
        message += "the concentrator runs with it";
    } else if (stateAgain == "refused") {
        message += "it is refused too (" + reasonOf(again) + "): the concentrator is stopped";
    } else {
        message += "the concentrator did not start with it either (" + reasonOf(again) + "); " + kStartRetryText;
    }
    answer.setError(std::make_exception_ptr(quillserver::newHttpException(400, HttpErrorCode::InvalidFormat, message)));
}

// Runs the change, answers with its failure if it fails, and hands the turn on at its end.
asio::awaitable<void> runChangeInTurn(std::shared_ptr<Context> ctx, std::shared_ptr<ConfigChangeTurns> turns, Json patch,
                                      Promise<Json> answer, std::shared_ptr<ChangeProgress> progress) {
    try {
        // Every failure, the 400 from a refused patch included, becomes the answer's error.
        co_await runChange(*ctx, std::move(patch), answer, progress);
    } catch (...) {
        answer.setError(std::current_exception());
    }
    // Reached on success and on failure alike, so the turn is handed on even long after the caller
    // stopped waiting.
    turns->release();
}

}  // namespace

asio::awaitable<Json> changeConfiguration(std::shared_ptr<Context> ctx, Json patch) {
    const std::chrono::milliseconds answerTime = configChangeAnswerTime();
    // One deadline bounds both the wait for the turn and the wait for the answer: with 30 s and a
    // turn granted after 10 s, the answer has 20 s left.
    const ChangeClock::time_point deadline = ChangeClock::now() + answerTime;
    if (!ctx->configTurns) ctx->configTurns = std::make_shared<ConfigChangeTurns>();
    std::shared_ptr<ConfigChangeTurns> turns = ctx->configTurns;
    // The deadline passed while an earlier change held the turn, so nothing is done.
    if (!co_await turns->take(deadline)) {
        writeLogLine("configuration change refused: the previous one is still waiting for the concentrator");
        quillserver::raiseHttpException(
            503, HttpErrorCode::UnspecifiedError,
            "another configuration change is still waiting for the concentrator after " + durationText(answerTime) +
                ": nothing was changed; try again once it is done");
    }
    Promise<Json> answer;
    auto progress = std::make_shared<ChangeProgress>();
    auto executor = co_await asio::this_coro::executor;
    // Detached, so the change runs to its end holding ctx and turns whether or not this request
    // still waits.
    utils::spawnDetached(executor, runChangeInTurn(ctx, turns, std::move(patch), answer, progress));
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // At the deadline, an answer not yet given becomes a 503 whose text depends on how far the
    // change got.
    timer.async_wait([answer, progress, answerTime](boost::system::error_code error) mutable {
        if (error || answer.done()) return;
        const std::string within = " within " + durationText(answerTime);
        std::string text;
        if (progress->saved) {
            text = "the settings were saved, but the concentrator has not reported its restart" + within +
                   "; it may still be starting";
        } else if (!progress->refused.empty()) {
            text = "SX1301_conf: the concentrator refused the new settings (" + progress->refused +
                   "); the previous configuration is back in the file, but the concentrator has not reported its "
                   "restart with it" + within;
        } else {
            text = "the configuration change was not done" + within;
        }
        writeLogLine("configuration change: " + text);
        answer.setError(std::make_exception_ptr(
            quillserver::newHttpException(503, HttpErrorCode::UnspecifiedError, text)));
    });
    // Completes with the change's answer or the deadline's error, whichever comes first.
    Json reply = co_await answer.wait();
    timer.cancel();
    co_return reply;
}

}  // namespace tavrin::web
