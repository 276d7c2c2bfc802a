#include "worker/worker_context.h"

#include "sx1301/radio_json.h"
#include "utils/errors.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;

namespace tavrin::worker {

namespace {

// A configured port number, refused outside 0 to 65535. Anything but a JSON integer counts as 0;
// an unsigned value past the signed range reads as a negative number, refused like every value
// above 65535.
std::uint16_t udpPort(const Json& g, const char* key) {
    const std::int64_t value = jsonGetOr<std::int64_t>(g, key, 0);
    if (value < 0 || value > 65535) {
        throw RangeError(std::string("gateway_conf.") + key + " " + jsonMember(g, key).dump() +
                         " is not a UDP port (0 to 65535)");
    }
    return static_cast<std::uint16_t>(value);
}

// A whole number from 1 to `max` read from the environment variable `name`, or `max` when it is not
// set; another value is ignored with one log line.
std::int64_t loweredBound(const char* name, std::int64_t max) {
    const char* raw = std::getenv(name);
    if (!raw) return max;
    const std::string_view text(raw);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max) {
        writeLogLine("duplicate filter: ignoring " + std::string(name) + "=" + std::string(text) +
                     " (not a whole number from 1 to " + std::to_string(max) + ")");
        return max;
    }
    return value;
}

}  // namespace

std::string methodText(ForwardMethod meth) { return meth == ForwardMethod::PUT ? "PUT" : "POST"; }

WorkerContextRef newWorkerContext(ThreadProxy& proxy, const Json& conf) {
    const Json& lorawanConf = jsonMember(conf, "lorawan_conf");
    auto context = std::make_shared<WorkerContext>();
    context->proxy = &proxy;
    context->sessionManager = newLoraWanSessionManager(lorawanConf);
    const std::int64_t expireMs = loweredBound(kDedupExpireVariable, kDedupExpireNs / 1'000'000);
    const auto generation = static_cast<std::size_t>(
        loweredBound(kDedupGenerationVariable, static_cast<std::int64_t>(ExpireHashSet::kMaxGeneration)));
    context->dedup = std::make_shared<ExpireHashSet>(expireMs * 1'000'000, ExpireHashSet::defaultNow, generation);
    context->doorSenseKeys = doorSenseKeysFromConf(lorawanConf);
    return context;
}

std::vector<ForwardConf> readForwards(const Json& conf) {
    const Json& g = jsonMember(conf, "gateway_conf");
    const Eui64 id = parseHexByteArray<8>(jsonGetOr<std::string>(g, "gateway_ID", ""));
    std::vector<ForwardConf> forwards;

    const std::string address = jsonGetOr<std::string>(g, "server_address", "");
    if (!address.empty()) {
        const std::uint16_t up = udpPort(g, "serv_port_up");
        const std::uint16_t down = udpPort(g, "serv_port_down");
        if (down > up) {
            throw RangeError("gateway_conf.serv_port_down " + std::to_string(down) + " is above serv_port_up " +
                             std::to_string(up) + ": the range holds no port");
        }
        const std::size_t count = static_cast<std::size_t>(up - down) + 1;
        if (count > kMaxUdpPorts) {
            throw RangeError("gateway_conf.serv_port_down " + std::to_string(down) + " to serv_port_up " +
                             std::to_string(up) + " is " + std::to_string(count) + " UDP ports; at most " +
                             std::to_string(kMaxUdpPorts));
        }
        forwards.reserve(count + 1);
        for (std::uint32_t port = down; port <= up; ++port) {
            ForwardConf forward;
            forward.id = id;
            forward.proto = ForwardProto::FORWARD_UDP;
            forward.address = address;
            forward.port = static_cast<std::uint16_t>(port);
            forwards.push_back(std::move(forward));
        }
    }

    const std::string url = jsonGetOr<std::string>(g, "http_url", "");
    if (!url.empty()) {
        ForwardConf forward;
        forward.id = id;
        forward.proto = ForwardProto::FORWARD_HTTP;
        forward.meth = jsonGetOr<std::string>(g, "http_method", "POST") == "PUT" ? ForwardMethod::PUT : ForwardMethod::POST;
        forward.url = url;
        forwards.push_back(std::move(forward));
    }
    return forwards;
}

void reload(WorkerContext& context, const Json& conf) {
    std::vector<ForwardConf> forwards = readForwards(conf);
    context.forwards = std::move(forwards);
    ++context.forwardsGeneration;
    for (const ForwardConf& f : context.forwards) {
        const std::string idText = toHex(f.id);
        if (f.proto == ForwardProto::FORWARD_UDP) {
            writeLogLine("forward to udp://" + f.address + ":" + std::to_string(f.port) + " id=" + idText);
        } else {
            writeLogLine("forward to " + methodText(f.meth) + " " + f.url + " id=" + idText);
        }
    }
}

bool contains(WorkerContext& context, std::int64_t hash) { return context.dedup->contains(hash); }
void incl(WorkerContext& context, std::int64_t hash) {
    ExpireHashSet& dedup = *context.dedup;
    const bool wasFull = dedup.full();
    const std::int64_t windowStart = dedup.windowStart();
    dedup.incl(hash);
    if (dedup.full() && !wasFull) {
        // Once per flood: the filter stays full until a generation lasts its whole period again.
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(dedup.windowStart() - windowStart) / 1e9);
        writeLogLine("duplicate filter full: " + std::to_string(dedup.maxGeneration()) + " payloads in " + seconds +
                     " s; older ones are forgotten before " + std::to_string(dedup.expire() / 1'000'000'000) +
                     " s while frames come this fast");
    }
}

LoraWanSessionRef getSession(WorkerContext& context, const DevAddr& devAddr) {
    return getSession(*context.sessionManager, devAddr);
}

std::optional<LoraWanPacket> accept(WorkerContext& context, const JoinRequest& joinRequest) {
    return accept(*context.sessionManager, joinRequest);
}

namespace {

// The packet goes as JSON made before the ask, so the caller's packet need not outlive it.
asio::awaitable<void> askToQueue(ThreadProxy* proxy, Json packet) {
    Json reply;
    std::optional<std::string> failed;
    try {
        reply = co_await proxy->ask("lora", "send", std::move(packet));
    } catch (const ResponseError& e) {
        failed = e.remoteMessage;  // the LoRa thread could not read the packet
    }
    if (failed) throw TransmitRefusedError(*failed);
    const Json* refused = jsonFind(reply, "refused");
    if (refused && refused->is_string()) throw TransmitRefusedError(refused->get<std::string>());
}

asio::awaitable<void> dropIfRefused(asio::awaitable<void> queued) {
    try {
        co_await std::move(queued);
    } catch (const TransmitRefusedError&) {
        // The LoRa thread has reported it.
    }
}

}  // namespace

asio::awaitable<void> queueTransmission(WorkerContext& context, const LoraWanPacket& packet) {
    return askToQueue(context.proxy, toJson(packet));
}

asio::awaitable<void> send(WorkerContext& context, const LoraWanPacket& packet) {
    return dropIfRefused(askToQueue(context.proxy, toJson(packet)));
}

}  // namespace tavrin::worker
