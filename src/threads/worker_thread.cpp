#include "threads/worker_thread.h"

#include "lorawan/lorawan_utils.h"
#include "sx1301/radio_json.h"
#include "utils/json_release.h"
#include "utils/log.h"
#include "utils/spawn.h"
#include "worker/process_rx_packet.h"
#include "worker/udp_packet.h"
#include "worker/worker_requests.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::timestamp;
using namespace tavrin::utils;
using namespace tavrin::worker;

namespace tavrin::threads {

namespace {

constexpr int64_t kHttpTimeoutMs = 5000;
constexpr int64_t kHttpClients = 3;

std::string udpLinePrefix(Timestamp now, const ForwardConf& f) {
    return toString(now) + " UDP to " + f.address + ":" + std::to_string(f.port);
}

// The worker's UDP sender, made on first use; it follows the frame's list of destinations and
// gathers the burst's datagrams.
UdpForwarder& udpForwarder(WorkerThread& worker, uint64_t generation) {
    if (!worker.udp) {
        UdpForwarderOptions options = udpForwarderOptionsFromEnvironment();
        options.gathered = [w = &worker] { w->output.request(); };
        worker.udp = std::make_unique<UdpForwarder>(worker.proxy.io().get_executor(), std::move(options));
    }
    worker.udp->follow(generation);
    return *worker.udp;
}

// Awaits a pool request started for a forward and writes its failure line with the reason. Holds
// the request's awaitable, never the pool.
asio::awaitable<void> watchHttpForward(asio::awaitable<HttpResponse> request, std::string failureLine) {
    try {
        HttpResponse response = co_await std::move(request);
        (void)response;  // any answer will do
    } catch (...) {
        writeLogLine(failureLine + errorText(std::current_exception()));
    }
}

void startHttpForward(WorkerThread& worker, Timestamp now, const ForwardConf& destination, const std::string& body) {
    const std::string method = methodText(destination.meth);
    writeLogLine(toString(now) + " " + method + " to " + destination.url);
    // The request may reach its server before the burst ends: its line is written first.
    worker.lines.flush();
    auto request = worker.pool->request(destination.url, method, forwardHeaders(), body, kHttpTimeoutMs);
    spawnDetached(worker.proxy.io(),
                  watchHttpForward(std::move(request), method + " to " + destination.url + " failed: "));
}

// The packet goes as JSON made before the ask, so the caller's packet need not outlive it.
asio::awaitable<Json> askLoraToSend(ThreadProxy* proxy, Json packet) {
    Json reply;
    std::optional<std::string> failed;
    try {
        reply = co_await proxy->ask("lora", "send", std::move(packet));
    } catch (const ResponseError& e) {
        failed = e.remoteMessage;  // the LoRa thread could not read the packet
    }
    if (failed) throw TransmitRefusedError(*failed);
    co_return reply;
}

// An action that needs a running worker, asked while it is down.
TAVRIN_ERROR_KIND(WorkerNotStartedError, CatchableError);

// The reason the worker is down ("" while it runs), shared by the handlers of one worker thread.
using DownReason = std::shared_ptr<std::string>;

// The running worker's context; fails with the reason while the worker is down.
WorkerContextRef runningContext(const WorkerThread* worker, const DownReason& downReason) {
    if (!worker->context) throw WorkerNotStartedError("worker not started: " + *downReason);
    return worker->context;
}

asio::awaitable<Json> sendpktAction(WorkerThread* worker, DownReason downReason, Json data) {
    co_return co_await workerSendpktHandler(runningContext(worker, downReason), std::move(data));
}
asio::awaitable<Json> listForwardsAction(WorkerThread* worker, DownReason downReason) {
    co_return workerListForwardsHandler(*runningContext(worker, downReason));
}
asio::awaitable<Json> listSessionAction(WorkerThread* worker, DownReason downReason) {
    co_return workerListSessionHandler(*runningContext(worker, downReason));
}
asio::awaitable<Json> addSessionAction(WorkerThread* worker, DownReason downReason, Json data) {
    co_return workerAddSessionHandler(*runningContext(worker, downReason), data);
}
asio::awaitable<Json> deleteSessionAction(WorkerThread* worker, DownReason downReason, Json data) {
    co_return workerDeleteSessionHandler(*runningContext(worker, downReason), data);
}

// Builds the context, its destinations and the client pool from the configuration and registers
// "newpkt". Nothing of the worker changes when it fails.
void startWorker(WorkerThread& worker, const Json& conf) {
    WorkerContextRef context = newWorkerContext(loraTransmit(worker.proxy), conf);
    reload(*context, conf);
    worker.context = std::move(context);
    if (!worker.pool) worker.pool = std::make_unique<HttpClientPool>(newHttpClientPool(kHttpClients));
    WorkerThread* w = &worker;
    worker.proxy.onPrompt("newpkt", [w](Json d) { return workerNewpktHandler(w, std::move(d)); });
}

// "reload" of a worker that runs re-applies "gateway_conf"; one that could not start is started
// with the configuration it is given (every section read again), as at the thread's start.
asio::awaitable<Json> reloadOrStart(WorkerThread* worker, DownReason downReason, Json data) {
    if (worker->context) {
        co_await workerReloadHandler(worker, std::move(data));
        co_return Json();
    }
    try {
        startWorker(*worker, data);
    } catch (const std::exception& e) {
        *downReason = e.what();
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
        throw;
    }
    downReason->clear();
    co_return Json();
}

}  // namespace

Transmit loraTransmit(ThreadProxy& proxy) {
    return [proxy = &proxy](Json packet) { return askLoraToSend(proxy, std::move(packet)); };
}

HttpHeaderLines forwardHeaders() { return {{"Connection", "close"}, {"User-Agent", "tavrin"}}; }

Json packetReport(Timestamp now, const Json& record, const RxPacket& packet, const Json& content) {
    return packetReport(now, record, packet, Json(content));
}

Json packetReport(Timestamp now, const Json& record, const RxPacket& packet, Json&& content) {
    // Built for every frame: the members go in one allocation, in their order, each taken from
    // where the record's writer puts it (looked up by name only when it is not there).
    auto received = [&record](const char* key, std::size_t position) -> const Json& {
        if (record.is_object()) {
            const auto& members = record.get_ref<const Json::object_t&>();
            if (position < members.size()) {
                const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(position));
                if (member.first == key) return member.second;
            }
        }
        return record.at(key);
    };
    Json report = Json::object();
    auto& members = report.get_ref<Json::object_t&>();
    members.reserve(14);
    members.emplace_back("timestamp", zulu(now));
    members.emplace_back("bandwidth", received("bandwidth", 6));
    members.emplace_back("datarate", received("datarate", 7));
    members.emplace_back("coderate", received("coderate", 8));
    members.emplace_back("freq", received("freq_hz", 0));
    members.emplace_back("modulation", received("modulation", 5));
    members.emplace_back("rssi", received("rssi", 9));
    members.emplace_back("size", received("size", 14));
    members.emplace_back("snr_min", received("snr_min", 11));
    members.emplace_back("snr", received("snr", 10));
    members.emplace_back("snr_max", received("snr_max", 12));
    members.emplace_back("status", received("status", 2));
    members.emplace_back("payload", toHex(packet.payload));
    members.emplace_back("content", std::move(content));
    return report;
}

Json workerListForwardsHandler(const WorkerContext& context) {
    Json out = Json::array();
    for (const ForwardConf& f : context.forwards) {
        Json d = Json::object();
        if (f.proto == ForwardProto::FORWARD_UDP) {
            d["proto"] = "udp";
            d["id"] = toHex(f.id);
            d["address"] = f.address;
            d["port"] = f.port;
        } else {
            d["proto"] = "tcp";
            d["id"] = toHex(f.id);
            d["method"] = methodText(f.meth);
            d["url"] = f.url;
        }
        out.push_back(std::move(d));
    }
    return out;
}

asio::awaitable<Json> workerReloadHandler(WorkerThread* worker, Json data) {
    reload(*worker->context, data);
    co_return Json();
}

namespace {

// Everything of "newpkt" that does not wait: classifies, processes and forwards the frame (its
// lines, datagrams and HTTP requests) and returns its feed item, null when the web thread is at its
// limit. Empties `data`.
Json handleFrame(WorkerThread& worker, Json& data) {
    const LogGathering::Scope gathered(worker.lines);
    const Timestamp now = systemRealTime();
    const WorkerContextRef& context = worker.context;
    // Nothing here waits, so no "reload" can change the destinations while the frame goes to them.
    const std::vector<ForwardConf>& forwards = context->forwards;
    const uint64_t generation = context->forwardsGeneration;
    const lgw_pkt_rx_s record = to<lgw_pkt_rx_s>(data);
    RxPacket packet = toRxPacket(*context, record);
    Json content = processRxPacketNow(context, packet, worker.proxy.executor());

    std::string body;
    std::optional<std::string> rxpk;  // the datagrams' JSON text, written once for all ports
    std::string unencodable;          // why the frame has no datagram
    for (const ForwardConf& destination : forwards) {
        if (destination.proto == ForwardProto::FORWARD_UDP) {
            if (!rxpk && unencodable.empty()) {
                try {
                    rxpk = rxpkJson(record);
                } catch (const std::exception& e) {
                    unencodable = e.what();
                }
            }
            if (rxpk) {
                udpForwarder(worker, generation).submit(now, destination, *rxpk);
            } else {
                // Only the datagrams are lost: HTTP and the web feed still get the frame.
                writeLogLine(udpLinePrefix(now, destination) + " failed: " + unencodable);
            }
        } else {
            if (body.empty()) body = packetReport(now, data, packet, content).dump();
            startHttpForward(worker, now, destination, body);
        }
    }
    // The feed never holds forwarding up: while the web thread has its limit of feed items in
    // flight, this frame's item is dropped (counted and reported once a second) and nothing waits.
    Json report;
    if (worker.web != nullptr && worker.web->atLimit()) worker.feedDrops.drop();
    else report = packetReport(now, data, packet, std::move(content));
    releaseJson(data);
    return report;
}

}  // namespace

WorkerThread::WorkerThread(ThreadProxy& p)
    : proxy(p),
      feedDrops(p.executor(), "feed items dropped: web busy"),
      lines([this] { output.request(); }),
      output(
          p.executor(), [&p] { return p.sysChannel()->pending() || p.msgChannel()->pending(); },
          [this] { flush(); }) {}

void WorkerThread::flush() {
    lines.flush();
    if (udp) {
        const LogGathering::Scope gathered(lines);
        udp->sendGathered();
    }
    lines.flush();  // the failures of the sends
    if (web == nullptr) return;  // the items wait for the look-up of the feed's channel
    std::vector<Json> items = std::move(feed);
    feed.clear();
    for (Json& item : items) {
        // The web thread's count of items in flight goes up with each item written.
        if (web->atLimit()) {
            feedDrops.drop();
            continue;
        }
        ThreadMessage message = newMessage(proxy, ThreadMessageKind::EMIT, "newpkt", std::move(item), 0);
        if (!web->tryWrite(std::move(message))) {
            // As a failed send in the frame's handler would be: reported, and the other items go on.
            auto error = MessageUndeliveredError("newpkt", proxy.name(), std::move(message.json));
            reportEscapedError(std::make_exception_ptr(std::move(error)));
        }
    }
}

namespace {

void pushFeed(WorkerThread& worker, Json report) {
    if (report.is_null()) return;
    worker.feed.push_back(std::move(report));
    worker.output.request();
}

// The one look-up of the feed's channel. The frames that waited for it go on once it has ended
// (or fail with its error, their items then dropped), and their items go out in order.
asio::awaitable<void> lookUpWeb(WorkerThread* worker) {
    std::exception_ptr failure;
    try {
        worker->web = co_await worker->proxy.getChannel("web");
    } catch (...) {
        failure = std::current_exception();
        worker->feed.clear();
    }
    std::vector<Promise<bool>> waiters = std::move(worker->webWaiters);
    worker->webWaiters.clear();
    if (!worker->feed.empty()) worker->output.request();
    for (Promise<bool>& waiter : waiters) {
        if (failure) waiter.setError(failure);
        else waiter.setValue(true);
    }
}

// The rest of a frame that has to wait: the look-up of the feed's channel, or a socket that holds
// the datagrams' line (the frame then holds the worker up, as a busy worker does).
asio::awaitable<Json> finishFrame(WorkerThread* worker) {
    if (worker->web == nullptr) {
        // The first frame to wait starts the look-up; it ends by letting every waiting frame go.
        Promise<bool> known;
        worker->webWaiters.push_back(known);
        if (worker->webWaiters.size() == 1) spawnDetached(worker->proxy.io(), lookUpWeb(worker));
        co_await known.wait();
    }
    UdpForwarder* udp = worker->udp.get();
    while (udp != nullptr && udp->held()) co_await udp->room();
    co_return Json();
}

}  // namespace

std::variant<Json, asio::awaitable<Json>> workerNewpktHandler(WorkerThread* worker, Json data) {
    pushFeed(*worker, handleFrame(*worker, data));
    if (worker->web == nullptr || (worker->udp && worker->udp->held())) return finishFrame(worker);
    return Json();
}

asio::awaitable<void> workerMainAsync(WorkerThread& worker) {
    ThreadProxy& proxy = worker.proxy;
    writeLogLine("Worker thread started threadId=" + std::to_string(currentThreadId()));
    Json conf;
    try {
        conf = co_await proxy.ask("main", "conf");
    } catch (const std::exception& e) {
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
        co_return;
    }

    // The console's actions are served whether or not the start succeeds: while the worker is
    // down they fail with the reason, and a "reload" with a usable configuration starts it.
    WorkerThread* w = &worker;
    auto downReason = std::make_shared<std::string>("starting");
    proxy.on("reload", [w, downReason](Json d) { return reloadOrStart(w, downReason, std::move(d)); });
    proxy.on("sendpkt", [w, downReason](Json d) { return sendpktAction(w, downReason, std::move(d)); });
    proxy.on("listForwards", [w, downReason](Json) { return listForwardsAction(w, downReason); });
    proxy.on("listSession", [w, downReason](Json) { return listSessionAction(w, downReason); });
    proxy.on("addSession", [w, downReason](Json d) { return addSessionAction(w, downReason, std::move(d)); });
    proxy.on("deleteSession", [w, downReason](Json d) { return deleteSessionAction(w, downReason, std::move(d)); });
    try {
        startWorker(worker, conf);
        downReason->clear();
    } catch (const std::exception& e) {
        // The other threads go on; the console can be used to mend the configuration.
        *downReason = e.what();
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
    }
}

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
    WorkerThread worker(*proxy);
    // Frames queued for the worker or being handled by it; the LoRa thread drops received frames
    // while this many are in flight (a join request holds its place while it waits for its answers).
    constexpr std::size_t kFramesInFlight = 2048;
    proxy->countInFlight("newpkt", kFramesInFlight);
    spawnDetached(proxy->io(), proxy->poll());
    spawnDetached(proxy->io(), workerMainAsync(worker));
    proxy->run();
    // Only after a shutdown (tests): the pool goes before the proxy's event loop.
    worker.pool.reset();
}

}  // namespace tavrin::threads
