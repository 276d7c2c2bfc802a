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

asio::awaitable<Json> listForwardsAction(WorkerContextRef context) {
    co_return workerListForwardsHandler(*context);
}
asio::awaitable<Json> listSessionAction(WorkerContextRef context) { co_return workerListSessionHandler(*context); }
asio::awaitable<Json> addSessionAction(WorkerContextRef context, Json data) {
    co_return workerAddSessionHandler(*context, data);
}
asio::awaitable<Json> deleteSessionAction(WorkerContextRef context, Json data) {
    co_return workerDeleteSessionHandler(*context, data);
}

}  // namespace

HttpHeaders forwardHeaders() { return {{"Connection", "close"}, {"User-Agent", "tavrin"}}; }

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
    co_await worker->proxy.send("web", "newpkt", packetReport(now, data, packet, content));
    co_return Json();
}

asio::awaitable<void> workerMainAsync(WorkerThread& worker) {
    ThreadProxy& proxy = worker.proxy;
    writeLogLine("Worker thread started threadId=" + std::to_string(currentThreadId()));
    try {
        Json conf = co_await proxy.ask("main", "conf");
        worker.context = newWorkerContext(proxy, conf);
        reload(*worker.context, conf);

        WorkerThread* w = &worker;
        WorkerContextRef context = worker.context;
        proxy.on("reload", [w](Json d) { return workerReloadHandler(w, std::move(d)); });
        proxy.on("sendpkt", [context](Json d) { return workerSendpktHandler(context, std::move(d)); });
        worker.pool = std::make_unique<HttpClientPool>(newHttpClientPool(kHttpClients));
        proxy.on("newpkt", [w](Json d) { return workerNewpktHandler(w, std::move(d)); });
        proxy.on("listForwards", [context](Json) { return listForwardsAction(context); });
        proxy.on("listSession", [context](Json) { return listSessionAction(context); });
        proxy.on("addSession", [context](Json d) { return addSessionAction(context, std::move(d)); });
        proxy.on("deleteSession", [context](Json d) { return deleteSessionAction(context, std::move(d)); });
    } catch (const std::exception& e) {
        // The other threads go on; the console can be used to mend the configuration.
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
    }
}

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
    WorkerThread worker(*proxy);
    spawnDetached(proxy->io(), proxy->poll(std::chrono::milliseconds(3)));
    spawnDetached(proxy->io(), workerMainAsync(worker));
    proxy->run();
    // Only after a shutdown (tests): the pool goes before the proxy's event loop.
    worker.pool.reset();
}
