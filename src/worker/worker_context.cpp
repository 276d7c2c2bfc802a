/*
 * Builds the worker's shared state and routes its delegates to their owners. `newWorkerContext`
 * assembles the session manager, the duplicate filter, the door-sense keys and the downlink
 * limits. `reload` swaps in a new destination list and counts it in `forwardsGeneration`. The
 * dedup and session helpers pass straight through to the filter and the session manager.
 * Transmissions go through `askToQueue`, which turns a string "refused" reply into
 * TransmitRefusedError; `send` wraps it so that a refusal completes normally.
 */
#include "worker/worker_context.h"

#include "sx1301/radio_json.h"
#include "utils/asio.h"
#include "utils/env_limit.h"
#include "utils/errors.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

using tavrin::config::ForwardConf;
using tavrin::config::ForwardProto;
using tavrin::lorawan::DevAddr;
using tavrin::lorawan::JoinRequest;
using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::LoraWanSessionRef;
using tavrin::lorawan::newLoraWanSessionManager;
using tavrin::lorawan::toHex;
using tavrin::sx1301::toJson;
using tavrin::utils::Json;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonMember;
using tavrin::utils::wholeNumberFromEnvironment;
using tavrin::utils::writeLogLine;

namespace tavrin::worker {

WorkerContextRef newWorkerContext(Transmit transmit, const Json& conf) {
    const Json& lorawanConf = jsonMember(conf, "lorawan_conf");
    auto context = std::make_shared<WorkerContext>();
    context->transmit = std::move(transmit);
    context->sessionManager = newLoraWanSessionManager(lorawanConf);
    // The environment may only lower the filter's bounds.
    constexpr std::int64_t maxExpireMs = kDedupExpireNs / 1'000'000;
    constexpr auto maxGeneration = static_cast<std::int64_t>(ExpireHashSet::kMaxGeneration);
    const std::int64_t expireMs =
        wholeNumberFromEnvironment(kDedupExpireVariable, maxExpireMs, maxExpireMs, "duplicate filter");
    const auto generation = static_cast<std::size_t>(
        wholeNumberFromEnvironment(kDedupGenerationVariable, maxGeneration, maxGeneration, "duplicate filter"));
    // The filter counts in nanoseconds, so milliseconds are scaled: the default 180000 ms gives
    // 180'000'000'000 ns, which is kDedupExpireNs.
    context->dedup = std::make_shared<ExpireHashSet>(expireMs * 1'000'000, ExpireHashSet::defaultNow, generation);
    context->doorSenseKeys = config::doorSenseKeysFromConf(lorawanConf);
    context->downlinkLimits = downlinkLimits(conf);
    return context;
}

void reload(WorkerContext& context, const Json& conf) {
    std::vector<std::string> leftOut;
    // The list is read into a local first, so a throwing `readForwards` leaves `context.forwards`
    // as it was.
    std::vector<ForwardConf> forwards = config::readForwards(conf, &leftOut);
    context.forwards = std::move(forwards);
    context.downlinkLimits = downlinkLimits(conf);
    // Bumped once per installed list, even when the new list equals the old one; consumers compare
    // it to the generation they last saw.
    ++context.forwardsGeneration;
    for (const std::string& fault : leftOut) writeLogLine("ERROR: " + fault + "; that destination is left out");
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
    // The state before insertion is captured so the log fires only on the transition to full, not
    // on every insertion while the filter stays full.
    const bool wasFull = dedup.full();
    const std::int64_t windowStart = dedup.windowStart();
    dedup.incl(hash);
    if (dedup.full() && !wasFull) {
        // Once per flood: the filter stays full until a generation lasts its whole period again.
        char seconds[32];
        // The span is how far the window start moved during this insertion, in seconds; for
        // example, a move of 2'500'000'000 ns prints "2.5".
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(dedup.windowStart() - windowStart) / 1e9);
        writeLogLine("duplicate filter full: " + std::to_string(dedup.maxGeneration()) + " payloads in " + seconds +
                     " s; older ones are forgotten before " + std::to_string(dedup.expire() / 1'000'000'000) +
                     " s while frames come this fast");
    }
}

LoraWanSessionRef getSession(WorkerContext& context, const DevAddr& devAddr) {
    return lorawan::getSession(*context.sessionManager, devAddr);
}

std::optional<LoraWanPacket> accept(WorkerContext& context, const JoinRequest& joinRequest) {
    return lorawan::accept(*context.sessionManager, joinRequest);
}

namespace {

// The packet goes as JSON made before the hand-over, so the caller's packet need not outlive it;
// the callback is held here, so neither need the context.
asio::awaitable<void> askToQueue(Transmit transmit, Json packet) {
    const Json reply = co_await transmit(std::move(packet));
    const Json* refused = jsonFind(reply, "refused");
    // Only a string "refused" counts as a refusal; any other reply, including one with a
    // non-string "refused", completes normally.
    if (refused && refused->is_string()) throw TransmitRefusedError(refused->get<std::string>());
}

// Only a refusal is swallowed; other errors from the hand-over still propagate to the caller.
asio::awaitable<void> dropIfRefused(asio::awaitable<void> queued) {
    try {
        co_await std::move(queued);
    } catch (const TransmitRefusedError&) {
        // The LoRa thread has reported it.
    }
}

}  // namespace

namespace {

Json sendMessage(const LoraWanPacket& packet, std::string_view device) {
    Json message = toJson(packet);
    // An empty device leaves the "device" member out of the message entirely.
    if (!device.empty()) message["device"] = std::string(device);
    return message;
}

}  // namespace

// This function is not a coroutine: the message is built and the callback copied before it
// returns, so the returned awaitable does not depend on `context` or `packet` staying alive.
asio::awaitable<void> queueTransmission(WorkerContext& context, const LoraWanPacket& packet, std::string_view device) {
    return askToQueue(context.transmit, sendMessage(packet, device));
}

asio::awaitable<void> send(WorkerContext& context, const LoraWanPacket& packet, std::string_view device) {
    return dropIfRefused(askToQueue(context.transmit, sendMessage(packet, device)));
}

}  // namespace tavrin::worker
