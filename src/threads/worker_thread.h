// The "worker" thread: classifies, decodes and forwards every received frame, and serves the
// downlink and session actions of the web console.
//
// For each "newpkt" message of the LoRa thread it classifies and processes the frame, sends it to
// every forwarding destination (UDP packet-forwarder datagrams, one after the other, none waiting
// for a host name's resolution; HTTP requests through a pool of 3 clients, not awaited) and
// pushes its report to the web thread, unless that thread is behind with the feed: the report is
// then dropped, counted and reported once a second, and forwarding never waits for the console. A
// UDP destination that cannot be resolved or sent to, and a frame that has no datagram form, are
// logged and skipped: the frame still reaches the later destinations and the web feed.
#pragma once

#include "threadproxy/drop_report.h"
#include "threadproxy/thread_proxy.h"
#include "timestamp/timestamp.h"
#include "utils/burst_flush.h"
#include "utils/http_client_pool.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/promise.h"
#include "worker/rx_packet.h"
#include "worker/udp_forwarder.h"
#include "worker/worker_context.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace asio = boost::asio;

namespace tavrin::threads {

// What the worker thread holds besides its proxy. Owned by `workerMain` (for ever), on the worker
// thread; the handlers refer to it by pointer. Drop it (its client pool) before the proxy's event
// loop.
//
// The frames that come in one after the other make one burst: what they write (their lines, their
// datagrams, their feed items) is gathered and goes out once no further frame waits (see
// `utils::BurstFlush`), lines first, then datagrams, then feed items, so that a frame's line is
// written before its datagram is sent and its datagram before its feed item is pushed.
struct WorkerThread {
    explicit WorkerThread(threadproxy::ThreadProxy& proxy);
    threadproxy::ThreadProxy& proxy;
    threadproxy::DropReport feedDrops;  // reports pushed to nobody: the web thread was at its limit
    tavrin::worker::WorkerContextRef context;  // set by the start-up
    std::unique_ptr<utils::HttpClientPool> pool;  // made by the start-up, before "newpkt" is served
    std::unique_ptr<tavrin::worker::UdpForwarder> udp;  // made by the first frame that has a UDP destination
    // The feed's channel, looked up once, by the first frame. Frames that come while the look-up
    // runs wait for it (and stay in flight meanwhile); their items wait in `feed`, in order.
    threadproxy::ThreadChannel* web = nullptr;
    std::vector<utils::Promise<bool>> webWaiters;  // the frames waiting for the look-up, while it runs
    utils::LogGathering lines;         // the frames' lines
    std::vector<utils::Json> feed;     // the frames' feed items, in the frames' order, for `web`
    utils::BurstFlush output;          // writes `lines`, sends the datagrams, pushes `feed`

    // Writes, sends and pushes what the burst gathered.
    void flush();
};

// The worker's transmissions: "send" asked of the thread "lora" through `proxy`, which must outlive
// the callback (the worker thread's own proxy does). A packet that the LoRa thread cannot read
// fails with TransmitRefusedError and its reason; the reply and other errors pass on as they are.
tavrin::worker::Transmit loraTransmit(threadproxy::ThreadProxy& proxy);

// Request headers of every HTTP forward.
utils::HttpHeaderLines forwardHeaders();

// The report of one frame: "timestamp" (zulu form of `now`), the record's radio members as the
// message carried them, "payload" (uppercase hex of the classified payload) and "content".
utils::Json packetReport(tavrin::timestamp::Timestamp now, const utils::Json& record, const tavrin::worker::RxPacket& packet,
                  const utils::Json& content);
utils::Json packetReport(tavrin::timestamp::Timestamp now, const utils::Json& record, const tavrin::worker::RxPacket& packet,
                  utils::Json&& content);

// Asks "main" for the configuration, registers the console's actions, and builds the context and
// its destinations. A failed start is written as one "ERROR: " line; the worker is then down: the
// actions that need it fail with "worker not started: <reason>", frames are not taken, and the next
// "reload" whose configuration the worker can use starts it.
asio::awaitable<void> workerMainAsync(WorkerThread& worker);

// The actions' handlers (registered by `workerMainAsync`).
asio::awaitable<utils::Json> workerReloadHandler(WorkerThread* worker, utils::Json data);
// "newpkt" is done at once unless it has to wait (see `ThreadPromptHandler`).
std::variant<utils::Json, asio::awaitable<utils::Json>> workerNewpktHandler(WorkerThread* worker, utils::Json data);
utils::Json workerListForwardsHandler(const tavrin::worker::WorkerContext& context);

// Thread procedure of "worker"; never returns (returns only after `ThreadProxy::shutdown`).
void workerMain(std::shared_ptr<threadproxy::ThreadProxy> proxy);

}  // namespace tavrin::threads
