#include "sx1301/concentrator_starter.h"

#include "utils/co_spawn.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

using tavrin::config::parseSx1301Conf;
using tavrin::config::readResetPin;
using tavrin::utils::Json;
using tavrin::utils::errorText;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace tavrin::sx1301 {

namespace {

// A pause as the lines say it: "3 s" ("3 seconds" in full) for whole seconds, else "20 ms".
std::string spokenPause(std::chrono::milliseconds pause, bool inFull = false) {
    if (pause.count() % 1000 != 0) return std::to_string(pause.count()) + " ms";
    return std::to_string(pause.count() / 1000) + (inFull ? " seconds" : " s");
}

// One "ERROR: " line for a failure that ends a start.
void logStartFailure(const std::string& text) {
    writeLogLine(text.rfind("ERROR: ", 0) == 0 ? text : "ERROR: " + text);
}

std::string withoutErrorPrefix(std::string text) {
    if (text.rfind("ERROR: ", 0) == 0) text.erase(0, 7);
    return text;
}

// The reply of "restart".
Json restartOutcome(const std::string& state, const std::string& reason = {}) {
    Json outcome = {{"state", state}};
    if (!reason.empty()) outcome["reason"] = reason;
    return outcome;
}

}  // namespace

ConcentratorStarter::ConcentratorStarter(asio::any_io_executor executor, ConcentratorCalls calls,
                                         StarterOptions options)
    : executor_(std::move(executor)), calls_(std::move(calls)), options_(std::move(options)) {}

void ConcentratorStarter::apply() {
    try {
        calls_.apply(radioConf_);
    } catch (const std::exception& e) {
        notStarted(e.what());
        throw;
    }
}

void ConcentratorStarter::notStarted(std::string_view reason) {
    started_ = false;
    restarting_ = false;
    if (reason.rfind("ERROR: ", 0) == 0) reason.remove_prefix(7);
    downReason_ = reason;
}

void ConcentratorStarter::running() {
    started_ = true;
    restarting_ = false;
    downReason_.clear();
    ++run_;
    if (options_.running) options_.running(run_);
    writeLogLine("INFO: concentrator started");
}

void ConcentratorStarter::stop() {
    notStarted("stopped");
    ++startGeneration_;
    if (options_.stopped) options_.stopped();
    calls_.stop();
    writeLogLine("INFO: concentrator stopped");
}

void ConcentratorStarter::reload(const Json& conf) {
    try {
        radioConf_ = parseSx1301Conf(jsonFind(conf, "SX1301_conf"));
    } catch (const std::exception& e) {
        reloadRefused_ = e.what();
        writeLogLine("ERROR: radio settings not taken: " + reloadRefused_);
        return;
    }
    reloadRefused_.clear();
    ++confVersion_;
}

asio::awaitable<void> ConcentratorStarter::pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(executor_);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> ConcentratorStarter::hardReset() {
    for (const GpioWrite& step : hardResetSteps(resetPin_, options_.gpioDir)) {
        calls_.writeGpio(step.path, step.text);
        if (step.pauseAfter.count() > 0) co_await pause(step.pauseAfter);
    }
}

// One start attempt with the settings applied: true when the concentrator runs. A failed attempt
// leaves the retry line; `result` gets what the library answered.
bool ConcentratorStarter::attemptStart(int* result) {
    const int answer = calls_.start();
    if (result != nullptr) *result = answer;
    if (answer == LGW_HAL_SUCCESS) {
        running();
        return true;
    }
    notStarted("the concentrator does not start; retrying every " + spokenPause(options_.retryPause));
    writeLogLine("ERROR: failed to start concentrator. Retry in " + spokenPause(options_.retryPause, true) + "...");
    return false;
}

// The attempts after a failed one: every retry pause, with a hard reset before each, for as long as
// it takes; settings that "reload" read meanwhile are applied before the next attempt. A reset that
// fails is logged once per run of failures, and the attempts go on without it. True once the
// concentrator runs; false when a stop or another start took over (the start attempt `mine` of
// startGeneration_). Fails when the library refuses the settings.
asio::awaitable<bool> ConcentratorStarter::retryStart(uint64_t mine, uint64_t applied) {
    bool resetFailing = false;
    for (;;) {
        co_await pause(options_.retryPause);
        if (startGeneration_ != mine) co_return false;
        std::string resetFailure;
        try {
            co_await hardReset();
        } catch (const IOError& e) {
            resetFailure = e.what();
        }
        if (!resetFailure.empty() && !resetFailing) {
            writeLogLine("ERROR: concentrator reset failed: " + resetFailure + "; the start is retried every " +
                         spokenPause(options_.retryPause) + " without it");
        }
        resetFailing = !resetFailure.empty();
        if (startGeneration_ != mine) co_return false;
        if (applied != confVersion_) {
            apply();
            applied = confVersion_;
        }
        if (attemptStart()) co_return true;
    }
}

asio::awaitable<void> ConcentratorStarter::startWith(asio::awaitable<Json> configuration) {
    std::string failure;
    try {
        const Json conf = co_await std::move(configuration);
        const Json* section = jsonFind(conf, "SX1301_conf");
        resetPin_ = readResetPin(section);
        radioConf_ = parseSx1301Conf(section);
        const uint64_t mine = ++startGeneration_;
        apply();
        if (!attemptStart()) co_await retryStart(mine, confVersion_);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure.empty()) co_return;
    logStartFailure(failure);
    if (!started_) notStarted(failure);
}

// The retries after the first attempt of a "restart", whose reply has gone: settings the library
// refuses on the way end them with their line.
asio::awaitable<void> ConcentratorStarter::keepStarting(uint64_t mine, uint64_t applied) {
    std::string failure;
    try {
        co_await retryStart(mine, applied);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure.empty() || startGeneration_ != mine) co_return;
    logStartFailure(failure);
}

asio::awaitable<Json> ConcentratorStarter::restart() {
    if (!reloadRefused_.empty()) co_return restartOutcome("refused", reloadRefused_);
    stop();
    restarting_ = true;
    const uint64_t stopped = startGeneration_;
    co_await pause(options_.restartPause);
    if (startGeneration_ != stopped) co_return restartOutcome("not started", "another restart took over");
    const uint64_t mine = ++startGeneration_;
    std::string refused;
    try {
        apply();
    } catch (const std::exception& e) {
        refused = e.what();
    }
    if (!refused.empty()) {
        logStartFailure(refused);
        co_return restartOutcome("refused", withoutErrorPrefix(refused));
    }
    int result = LGW_HAL_SUCCESS;
    if (attemptStart(&result)) co_return restartOutcome("running");
    spawnDetached(executor_, keepStarting(mine, confVersion_));
    co_return restartOutcome("not started", "lgw_start returned " + std::to_string(result));
}

asio::awaitable<void> ConcentratorStarter::restartLogged() {
    std::string failure;
    try {
        const Json outcome = co_await restart();
        if (jsonGetOr<std::string>(outcome, "state", "") == "refused")
            failure = jsonGetOr<std::string>(outcome, "reason", "the configuration was refused");
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure.empty())
        writeLogLine(failure.rfind("ERROR: ", 0) == 0 ? failure : "ERROR: concentrator not restarted: " + failure);
}

}  // namespace tavrin::sx1301
