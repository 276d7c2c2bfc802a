// Starting the concentrator, and keeping at it: the configuration pushed into the library, one
// start attempt, and after a failed one further attempts every retry pause, with a hard reset
// before each, for as long as it takes; "restart" (stop, pause, apply, one attempt, a reply that
// says what came of it); "reload" (the radio settings for the next start); "stop".
//
// Nothing waits without yielding: the pauses and the reset's steps are timers on the executor
// given (the LoRa thread's), so that the thread serves its messages and receives meanwhile. A stop
// or a later start takes over from an attempt in progress, which then gives up.
//
// The coroutines it starts, and those it returns, use it: it must outlive them (the LoRa thread
// keeps it until its event loop is gone).
#pragma once

#include "config/sx1301_conf.h"
#include "sx1301/concentrator_calls.h"
#include "sx1301/sx1301_hal.h"
#include "utils/asio.h"
#include "utils/json.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrin::sx1301 {

struct StarterOptions {
    // Folder of the sysfs GPIO interface that drives the concentrator's reset line.
    std::string gpioDir = kSysfsGpioDir;
    // Between the stop and the start of "restart".
    std::chrono::milliseconds restartPause{1000};
    // Between two start attempts.
    std::chrono::milliseconds retryPause{3000};
    // Told when the concentrator runs (with the number of its run: 1, 2, ... counting the starts)
    // and when it was stopped.
    std::function<void(uint64_t run)> running;
    std::function<void()> stopped;
};

class ConcentratorStarter {
public:
    // `calls.start`, `calls.stop`, `calls.apply` and `calls.writeGpio` are used.
    ConcentratorStarter(asio::any_io_executor executor, ConcentratorCalls calls, StarterOptions options = {});

    // The thread's start: awaits the configuration, reads the reset line (read only here) and the
    // radio settings of its "SX1301_conf", applies them and starts the concentrator, retrying until
    // it runs. A failure (no configuration, settings the reader or the library refuses) is one
    // "ERROR: " line and leaves the concentrator down with it as the reason; "reload" and
    // "restart" can then mend it.
    asio::awaitable<void> startWith(asio::awaitable<utils::Json> configuration);

    // Stops, pauses, applies the settings and makes one start attempt. The reply: {"state":
    // "running"}, or the state it left the concentrator in with the reason: "refused" (the
    // settings are not taken: the reader refused them at "reload", and the concentrator runs on as
    // it was, or the library refused them, and it is stopped) or "not started" (its first attempt
    // failed and the attempts go on every retry pause, or another restart took over).
    asio::awaitable<utils::Json> restart();
    // The same, whose outcome only the log tells: a failure is one "ERROR: " line (the attempts of a
    // start that fails go on).
    asio::awaitable<void> restartLogged();

    // Reads "SX1301_conf" of `conf` for the next start, or the next start attempt. Settings the
    // reader refuses are not taken: one line, and the next "restart" replies "refused".
    void reload(const utils::Json& conf);
    // Stops the concentrator; it stays stopped until a "restart".
    void stop();

    bool started() const { return started_; }
    // Whether sends are taken: while the concentrator runs, and from the stop of "restart" until
    // its first start attempt.
    bool takesSends() const { return started_ || restarting_; }
    // Why the concentrator does not run.
    const std::string& downReason() const { return downReason_; }
    // The number of the concentrator's current run (0 before its first start).
    uint64_t run() const { return run_; }

private:
    void apply();
    void notStarted(std::string_view reason);
    void running();
    bool attemptStart(int* result = nullptr);
    asio::awaitable<void> pause(std::chrono::milliseconds delay);
    asio::awaitable<void> hardReset();
    asio::awaitable<bool> retryStart(uint64_t mine, uint64_t applied);
    asio::awaitable<void> keepStarting(uint64_t mine, uint64_t applied);

    asio::any_io_executor executor_;
    ConcentratorCalls calls_;
    StarterOptions options_;
    int64_t resetPin_ = 0;  // GPIO of the reset line; read once, at the thread's start
    bool started_ = false;
    bool restarting_ = false;  // from the stop of "restart" until its first start attempt
    std::string downReason_ = "waiting for the configuration";
    // Moved on by every stop and start: a start attempt in progress that finds it moved gives up.
    uint64_t startGeneration_ = 0;
    config::Sx1301Conf radioConf_{};  // what the next start applies
    uint64_t confVersion_ = 0;        // moved on by every "reload" that read settings
    std::string reloadRefused_;       // why the last "reload" was not taken; empty when it was
    uint64_t run_ = 0;
};

}  // namespace tavrin::sx1301
