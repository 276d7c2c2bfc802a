// The "worker" thread: takes every received frame ("newpkt" of the LoRa thread) to the worker's
// forwarding (`worker::Forwarding`), whose reports it pushes to the web thread's feed, and serves
// the downlink and session actions of the web console.
#pragma once

#include "threadproxy/drop_report.h"
#include "threadproxy/thread_proxy.h"
#include "utils/asio.h"
#include "utils/json.h"
#include "worker/forwarding.h"
#include "worker/worker_context.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace tavrin::threads {

// What the worker thread holds besides its proxy. Owned by `workerMain` (for ever), on the worker
// thread; the handlers refer to it by pointer. Drop its forwarding (the client pool) before the
// proxy's event loop.
struct WorkerThread {
    explicit WorkerThread(threadproxy::ThreadProxy& proxy);
    threadproxy::ThreadProxy& proxy;
    threadproxy::DropReport feedDrops;  // reports pushed to nobody: the web thread was at its limit
    // HTTP forwards dropped because their destination's waiting list was full, one report per
    // destination (its line names it). Reports with nothing to tell are let go once there are
    // more than kQueueFullReports, so destinations replaced by reloads do not pile up.
    static constexpr std::size_t kQueueFullReports = 8;
    std::map<std::string, std::unique_ptr<threadproxy::DropReport>> queueFullDrops;
    tavrin::worker::WorkerContextRef context;  // set by the start-up
    // Made by the start-up, before "newpkt" is served. The feed's channel is the proxy's to find:
    // frames that come before it is known wait for its look-up (and stay in flight meanwhile);
    // their reports wait in `forwarding`, in order.
    std::unique_ptr<tavrin::worker::Forwarding> forwarding;
};

// The worker's transmissions: "send" asked of the thread "lora" through `proxy`, which must outlive
// the callback (the worker thread's own proxy does). A packet that the LoRa thread cannot read
// fails with TransmitRefusedError and its reason; the reply and other errors pass on as they are.
tavrin::worker::Transmit loraTransmit(threadproxy::ThreadProxy& proxy);

// Asks "main" for the configuration, registers the console's actions, and builds the context and
// its destinations. A failed start is written as one "ERROR: " line; the worker is then down: the
// actions that need it fail with "worker not started: <reason>", frames are not taken, and the next
// "reload" whose configuration the worker can use starts it.
asio::awaitable<void> workerMainAsync(WorkerThread& worker);

// The actions' handlers (registered by `workerMainAsync`).
asio::awaitable<utils::Json> workerReloadHandler(WorkerThread* worker, utils::Json data);
// "newpkt" is done at once unless it has to wait (see `ThreadPromptHandler`).
std::variant<utils::Json, asio::awaitable<utils::Json>> workerNewpktHandler(WorkerThread* worker, utils::Json data);

// Thread procedure of "worker"; never returns (returns only after `ThreadProxy::shutdown`).
void workerMain(std::shared_ptr<threadproxy::ThreadProxy> proxy);

}  // namespace tavrin::threads
