#include "threads/worker_thread.h"

#include "lorawan/lorawan_utils.h"
#include "sx1301/radio_json.h"
#include "utils/log.h"
#include "utils/spawn.h"
#include "worker/process_rx_packet.h"
#include "worker/udp_packet.h"
#include "worker/worker_requests.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

using asio::ip::udp;

constexpr int64_t kHttpTimeoutMs = 5000;
constexpr int64_t kHttpClients = 3;

// A UDP destination that could not be resolved or sent to; the text is the reason.
TAVRIN_ERROR_KIND(UdpForwardError, CatchableError);

std::string udpLinePrefix(Timestamp now, const ForwardConf& f) {
    return toString(now) + " UDP to " + f.address + ":" + std::to_string(f.port);
}

// The destination's IPv4 addresses, resolved anew for every datagram. A numeric address is its
// own resolution and needs no trip through the resolver.
asio::awaitable<std::vector<udp::endpoint>> resolveV4(const std::string& host, uint16_t port) {
    std::vector<udp::endpoint> endpoints;
    boost::system::error_code ec;
    asio::ip::address_v4 numeric = asio::ip::make_address_v4(host, ec);
    if (!ec) {
        endpoints.emplace_back(numeric, port);
        co_return endpoints;
    }
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(udp::v4(), host, std::to_string(port),
                                                   udp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw UdpForwardError(ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) throw UdpForwardError("no IPv4 address");
    co_return endpoints;
}

// One datagram to one destination: a new IPv4 socket, the log line, the addresses tried in turn
// until one send succeeds. Asio's sends never raise SIGPIPE. The socket closes on every way out.
asio::awaitable<void> forwardUdp(Timestamp now, ForwardConf destination, const lgw_pkt_rx_s& record) {
    udp::socket socket(co_await asio::this_coro::executor, udp::v4());
    Bytes datagram = udpEncode(destination, record);
    writeLogLine(udpLinePrefix(now, destination) + " id=" + toHex(destination.id));
    try {
        std::vector<udp::endpoint> endpoints = co_await resolveV4(destination.address, destination.port);
        boost::system::error_code ec;
        for (const udp::endpoint& endpoint : endpoints) {
            co_await socket.async_send_to(asio::buffer(datagram), endpoint,
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_return;
        }
        throw UdpForwardError(ec.message());
    } catch (const std::exception& e) {
        // This destination is lost for this frame; the later ones and the web feed still get it.
        writeLogLine(udpLinePrefix(now, destination) + " failed: " + e.what());
    }
}

// Awaits a pool request started for a forward and writes its failure line. Holds the request's
// awaitable, never the pool.
asio::awaitable<void> watchHttpForward(asio::awaitable<HttpResponse> request, std::string failureLine) {
    try {
        HttpResponse response = co_await std::move(request);
        (void)response;  // any answer will do
    } catch (...) {
        writeLogLine(failureLine);
    }
}

void startHttpForward(WorkerThread& worker, Timestamp now, const ForwardConf& destination, const std::string& body) {
    const std::string method = methodText(destination.meth);
    writeLogLine(toString(now) + " " + method + " to " + destination.url);
    auto request = worker.pool->request(destination.url, method, forwardHeaders(), body, kHttpTimeoutMs);
    spawnDetached(worker.proxy.io(), watchHttpForward(std::move(request), method + " to " + destination.url + " failed"));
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
    const lgw_pkt_rx_s record = to<lgw_pkt_rx_s>(data);
    RxPacket packet = toRxPacket(*context, record);
    Json content = co_await processRxPacket(context, packet);

    std::string body;
    for (const ForwardConf& destination : forwards) {
        if (destination.proto == ForwardProto::FORWARD_UDP) {
            co_await forwardUdp(now, destination, record);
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
