#include "threads/worker_thread.h"

#include "lorawan/lorawan_utils.h"
#include "sx1301/radio_json.h"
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

// The worker's UDP sender, made on first use; it follows the frame's list of destinations.
UdpForwarder& udpForwarder(WorkerThread& worker, uint64_t generation) {
    if (!worker.udp) worker.udp = std::make_unique<UdpForwarder>(worker.proxy.io().get_executor());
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
    auto request = worker.pool->request(destination.url, method, forwardHeaders(), body, kHttpTimeoutMs);
    spawnDetached(worker.proxy.io(),
                  watchHttpForward(std::move(request), method + " to " + destination.url + " failed: "));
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
    WorkerContextRef context = newWorkerContext(worker.proxy, conf);
    reload(*context, conf);
    worker.context = std::move(context);
    if (!worker.pool) worker.pool = std::make_unique<HttpClientPool>(newHttpClientPool(kHttpClients));
    WorkerThread* w = &worker;
    worker.proxy.on("newpkt", [w](Json d) { return workerNewpktHandler(w, std::move(d)); });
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

HttpHeaderLines forwardHeaders() { return {{"Connection", "close"}, {"User-Agent", "tavrin"}}; }

Json packetReport(Timestamp now, const Json& record, const RxPacket& packet, const Json& content) {
    Json report = Json::object();
    report["timestamp"] = zulu(now);
    for (const char* key : {"bandwidth", "datarate", "coderate"}) report[key] = record.at(key);
    report["freq"] = record.at("freq_hz");
    for (const char* key : {"modulation", "rssi", "size", "snr_min", "snr", "snr_max", "status"})
        report[key] = record.at(key);
    report["payload"] = toHex(packet.payload);
    report["content"] = content;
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

asio::awaitable<Json> workerNewpktHandler(WorkerThread* worker, Json data) {
    const Timestamp now = systemRealTime();
    WorkerContextRef context = worker->context;
    // The frame goes to the destinations as they stand now, whatever a "reload" does meanwhile.
    const std::vector<ForwardConf> forwards = context->forwards;
    const uint64_t generation = context->forwardsGeneration;
    const lgw_pkt_rx_s record = to<lgw_pkt_rx_s>(data);
    RxPacket packet = toRxPacket(*context, record);
    Json content = co_await processRxPacket(context, packet);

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
                co_await udpForwarder(*worker, generation).send(now, destination, *rxpk);
            } else {
                // Only the datagrams are lost: HTTP and the web feed still get the frame.
                writeLogLine(udpLinePrefix(now, destination) + " failed: " + unencodable);
            }
        } else {
            if (body.empty()) body = packetReport(now, data, packet, content).dump();
            startHttpForward(*worker, now, destination, body);
        }
    }
    // The feed never holds forwarding up: while the web thread has its limit of feed items in
    // flight, this frame's item is dropped (counted and reported once a second) and nothing waits.
    ThreadChannel* web = co_await worker->proxy.getChannel("web");
    if (web->atLimit()) {
        worker->feedDrops.drop();
    } else {
        co_await worker->proxy.send(web, "newpkt", packetReport(now, data, packet, content));
    }
    co_return Json();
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
