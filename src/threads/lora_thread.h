// The "lora" thread: owns the concentrator. Once it has the configuration it starts the
// concentrator (retrying with hard resets until it runs), transmits every queued packet, polls
// for received frames and hands each one to "worker" as a "newpkt" message.
//
// Actions: "restart" (stop, pause 1 s, apply the configuration and make one start attempt; replies
// {"state": "running"}, or {"state": "not started" | "refused", "reason": ...} when the attempt
// failed, and is then retried every 3 s, or the configuration was not taken), "reload" (re-reads
// "SX1301_conf" for the next start, or the next start attempt; one the reader refuses is not
// taken, and the next "restart" replies "refused"), "stop", "send"
// (queues a `LoraWanPacket` given in its JSON form and replies null, or replies {"refused":
// <reason>} while the concentrator does not run or 16 sends already wait).
//
// Nothing blocks the thread for long: start attempts are retried every 3 s on its timer, and
// frames are received while a send waits for its time or is on the air. The thread keeps the loop,
// the actions and the hand-off to "worker"; the start and its retries (sx1301/concentrator_starter.h),
// the queue and timing of sends (sx1301/transmitter.h) and the failed receive calls
// (sx1301/receive_failures.h) are the radio's own.
#pragma once

#include "threadproxy/thread_proxy.h"
#include "sx1301/sx1301_hal.h"

#include <memory>
#include <string>

namespace tavrin::threads {

struct LoraThreadOptions {
    // Folder of the sysfs GPIO interface that drives the concentrator's reset line.
    std::string gpioDir = tavrin::sx1301::kSysfsGpioDir;
};

// Thread procedure of "lora"; never returns.
void loraMain(std::shared_ptr<tavrin::threadproxy::ThreadProxy> proxy);

// The same with its outside folders given; returns only once the proxy is shut down (tests).
void loraMainWith(std::shared_ptr<threadproxy::ThreadProxy> proxy, LoraThreadOptions options);

}  // namespace tavrin::threads
