#include "worker/forwarding.h"

#include "lorawan/lorawan_utils.h"
#include "sx1301/radio_json.h"
#include "utils/co_spawn.h"
#include "utils/json_read.h"
#include "utils/json_release.h"
#include "worker/process_rx_packet.h"
#include "worker/udp_packet.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

using tavrin::config::ForwardConf;
using tavrin::config::ForwardProto;
using tavrin::lorawan::toHex;
using tavrin::sx1301::frameReadAt;
using tavrin::sx1301::to;
using tavrin::timestamp::systemRealTime;
using tavrin::timestamp::Timestamp;
using tavrin::timestamp::zulu;
using tavrin::utils::BurstFlush;
using tavrin::utils::errorText;
using tavrin::utils::Json;
using tavrin::utils::jsonAtPosition;
using tavrin::utils::LogGathering;
using tavrin::utils::releaseJson;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace tavrin::worker {

namespace {

constexpr int64_t kHttpTimeoutMs = 5000;
constexpr int64_t kHttpClients = 3;

// Request headers of every HTTP forward; the body is the frame's report as JSON text.
HttpHeaderLines forwardHeaders() {
    return {{"Connection", "close"}, {"User-Agent", "tavrin"}, {"Content-Type", "application/json"}};
}

// Awaits a pool request started for a forward and writes its failure line with the reason; a
// request that found the waiting list full is only counted (a line a second for all of them).
// Holds the request's awaitable, never the pool.
asio::awaitable<void> watchHttpForward(asio::awaitable<HttpResponse> request, std::string destination,
                                       std::size_t maxWaiters, QueueFullDrop queueFull) {
    try {
        HttpResponse response = co_await std::move(request);
        (void)response;  // any answer will do
    } catch (const RequestQueueFullError&) {
        queueFull("HTTP forwards dropped: " + destination + " has " + std::to_string(maxWaiters) + " requests waiting");
    } catch (...) {
        writeLogLine(destination + " failed: " + errorText(std::current_exception()));
    }
}

}  // namespace

Json packetReport(Timestamp now, const Json& record, const RxPacket& packet, Json&& content) {
    // Built for every frame: the members go in one allocation, in their order, each taken from
    // where the record's writer puts it (looked up by name only when it is not there).
    auto received = [&record](const char* key, std::size_t position) -> const Json& {
        return jsonAtPosition(record, key, position);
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

Forwarding::Forwarding(asio::any_io_executor executor, std::function<bool()> moreWork, ReportFeed feed,
                       QueueFullDrop queueFull)
    : executor_(executor),
      feed_(std::move(feed)),
      queueFull_(std::move(queueFull)),
      pool_(newHttpClientPool(kHttpClients)),
      lines_([this] { output_.request(); }),
      output_(executor, std::move(moreWork), [this] { flush(); }) {}

UdpForwarder& Forwarding::udpForwarder(uint64_t generation) {
    if (!udp_) {
        UdpForwarderOptions options = udpForwarderOptionsFromEnvironment();
        options.gathered = [this] { output_.request(); };
        udp_ = std::make_unique<UdpForwarder>(executor_, std::move(options));
    }
    udp_->follow(generation);
    return *udp_;
}

void Forwarding::startHttpForward(Timestamp now, const ForwardConf& destination, const std::string& body) {
    const std::string method = methodText(destination.meth);
    writeLogLine(toString(now) + " " + method + " to " + destination.url);
    // The request may reach its server before the burst ends: its line is written first.
    lines_.flush();
    auto request = pool_.request(destination.url, method, forwardHeaders(), body, kHttpTimeoutMs);
    spawnDetached(executor_, watchHttpForward(std::move(request), method + " to " + destination.url, pool_.maxWaiters(),
                                              queueFull_));
}

void Forwarding::handleFrame(const WorkerContextRef& context, Json& data) {
    const LogGathering::Scope gathered(lines_);
    const Timestamp now = systemRealTime();
    const std::vector<ForwardConf>& forwards = context->forwards;
    const uint64_t generation = context->forwardsGeneration;
    const lgw_pkt_rx_s record = to<lgw_pkt_rx_s>(data);
    RxPacket packet = toRxPacket(*context, record);
    packet.readAt = frameReadAt(data);
    Json content = processRxPacketNow(context, packet, executor_);

    // One report for the HTTP destinations (its text) and the feed, built once it is needed.
    Json report;
    auto built = [&]() -> Json& {
        if (report.is_null()) report = packetReport(now, data, packet, std::move(content));
        return report;
    };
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
                udpForwarder(generation).submit(now, destination, *rxpk);
            } else {
                // Only the datagrams are lost: HTTP and the feed still get the frame.
                writeUdpFailure(now, destination.address, destination.port, unencodable);
            }
        } else {
            if (body.empty()) body = built().dump();
            startHttpForward(now, destination, body);
        }
    }
    // The feed never holds forwarding up: while the console has its limit of reports in flight,
    // this frame's report is dropped (counted) and nothing waits.
    if (feed_.known() && feed_.atLimit()) feed_.drop();
    else gatherReport(std::move(built()));
    releaseJson(data);
}

void Forwarding::gatherReport(Json report) {
    reports_.push_back(std::move(report));
    output_.request();
}

bool Forwarding::held() const { return udp_ && udp_->held(); }

asio::awaitable<void> Forwarding::room() {
    while (held()) co_await udp_->room();
}

void Forwarding::feedKnown() {
    if (!reports_.empty()) output_.request();
}

void Forwarding::dropWaitingReports() { reports_.clear(); }

void Forwarding::flush() {
    lines_.flush();
    if (udp_) {
        const LogGathering::Scope gathered(lines_);
        udp_->sendGathered();
    }
    lines_.flush();  // the failures of the sends
    if (!feed_.known()) return;  // the reports wait for the way to the console
    std::vector<Json> reports = std::move(reports_);
    reports_.clear();
    for (Json& report : reports) {
        // The console's count of reports in flight goes up with each report handed over.
        if (feed_.atLimit()) {
            feed_.drop();
            continue;
        }
        feed_.push(std::move(report));
    }
}

}  // namespace tavrin::worker
