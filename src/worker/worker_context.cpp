#include "worker/worker_context.h"

#include "sx1301/radio_json.h"
#include "utils/log.h"

#include <utility>

namespace {

const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::string textMember(const Json& object, const char* key, const char* fallback) {
    const Json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::int64_t integerMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

}  // namespace

std::string methodText(ForwardMethod meth) { return meth == ForwardMethod::PUT ? "PUT" : "POST"; }

WorkerContextRef newWorkerContext(ThreadProxy& proxy, const Json& conf) {
    const Json& lorawanConf = member(conf, "lorawan_conf");
    auto context = std::make_shared<WorkerContext>();
    context->proxy = &proxy;
    context->sessionManager = newLoraWanSessionManager(lorawanConf);
    context->dedup = newExpireHashSet(kDedupExpireNs);
    context->doorSenseKeys = doorSenseKeysFromConf(lorawanConf);
    return context;
}

void reload(WorkerContext& context, const Json& conf, const LogLineFn& log) {
    const Json& g = member(conf, "gateway_conf");
    const Eui64 id = parseHexByteArray<8>(textMember(g, "gateway_ID", ""));
    const std::string idText = toHex(id);

    context.forwards.clear();

    const std::string address = textMember(g, "server_address", "");
    if (!address.empty()) {
        const std::int64_t up = integerMember(g, "serv_port_up");
        const std::int64_t down = integerMember(g, "serv_port_down");
        if (down <= up) {
            // Written so that a range ending at the largest integer still ends.
            for (std::int64_t port = down;; ++port) {
                ForwardConf forward;
                forward.id = id;
                forward.proto = ForwardProto::FORWARD_UDP;
                forward.address = address;
                forward.port = static_cast<uint16_t>(static_cast<std::uint64_t>(port) & 0xFFFF);
                context.forwards.push_back(std::move(forward));
                log("forward to udp://" + address + ":" + std::to_string(port) + " id=" + idText);
                if (port == up) break;
            }
        }
    }

    const std::string url = textMember(g, "http_url", "");
    if (!url.empty()) {
        ForwardConf forward;
        forward.id = id;
        forward.proto = ForwardProto::FORWARD_HTTP;
        forward.meth = textMember(g, "http_method", "POST") == "PUT" ? ForwardMethod::PUT : ForwardMethod::POST;
        forward.url = url;
        log("forward to " + methodText(forward.meth) + " " + url + " id=" + idText);
        context.forwards.push_back(std::move(forward));
    }
}

bool contains(WorkerContext& context, std::int64_t hash) { return context.dedup->contains(hash); }
void incl(WorkerContext& context, std::int64_t hash) { context.dedup->incl(hash); }

LoraWanSessionRef getSession(WorkerContext& context, const DevAddr& devAddr) {
    return getSession(*context.sessionManager, devAddr);
}

std::optional<LoraWanPacket> accept(WorkerContext& context, const JoinRequest& joinRequest) {
    return accept(*context.sessionManager, joinRequest);
}

asio::awaitable<void> send(WorkerContext& context, const LoraWanPacket& packet) {
    return context.proxy->send("lora", "send", toJson(packet));
}
