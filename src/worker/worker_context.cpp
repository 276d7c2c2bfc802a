#include "worker/worker_context.h"

#include "sx1301/radio_json.h"

std::string methodText(ForwardMethod meth) { return meth == ForwardMethod::PUT ? "PUT" : "POST"; }

WorkerContextRef newWorkerContext(ThreadProxy& proxy, const Json&) {
    auto context = std::make_shared<WorkerContext>();
    context->proxy = &proxy;
    return context;
}

void reload(WorkerContext&, const Json&) {}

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
