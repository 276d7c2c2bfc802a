// The worker thread's state: the way to the radio for transmissions, the LoRaWAN session manager,
// the forwarding destinations and the duplicate filter, with the few delegates that the frame
// classification, the frame processing and the session operations use.
//
// Made once when the worker starts and used on the worker thread only (no locks). The coroutines
// on the thread's event loop may hold the context (`WorkerContextRef`).
#pragma once

#include "config/gateway_conf.h"
#include "lorawan/downlink.h"
#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_session_manager.h"
#include "utils/asio.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "worker/downlink_limits.h"
#include "worker/expire_hash_set.h"
#include "worker/format/door_sense.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::worker {

// Expiry of the duplicate filter: 180 s in nanoseconds, on the steady clock. A payload is known for
// one to two expiry periods after it came (the filter's two generations): 180 to 360 s.
inline constexpr std::int64_t kDedupExpireNs = 180'000'000'000;
// Environment variables that lower the duplicate filter's bounds, each to a whole number from 1 up
// to the default: its size bound (ExpireHashSet::kMaxGeneration payloads a generation) and its
// expiry in milliseconds (kDedupExpireNs). Read when the context is made; another value is ignored
// with one log line. Meant for tests, which reach the size bound with a short flood and see the
// window end without waiting minutes.
inline constexpr const char* kDedupGenerationVariable = "TAVRIN_DEDUP_GENERATION";
inline constexpr const char* kDedupExpireVariable = "TAVRIN_DEDUP_EXPIRE_MS";

// Hands the JSON form of a packet to the radio to be queued for transmission; completes with the
// radio's reply ({"refused": "<reason>"} for a packet it did not queue). Fails with
// TransmitRefusedError when the radio could not read the packet, or with the hand-over's error.
using Transmit = std::function<asio::awaitable<tavrin::utils::Json>(tavrin::utils::Json packet)>;

struct WorkerContext {
    Transmit transmit;                      // given by whoever starts the worker
    lorawan::LoraWanSessionManagerRef sessionManager;
    std::vector<config::ForwardConf> forwards;  // UDP destinations in port order, then at most one HTTP
    std::uint64_t forwardsGeneration = 0;   // counts the lists `reload` installed
    std::shared_ptr<ExpireHashSet> dedup;   // hashes of recently received payloads
    config::DoorSenseKeys doorSenseKeys{};  // from "lorawan_conf.door_sense_keys"; never logged
    // What a downlink request must keep to, from "SX1301_conf" (none while it cannot be read).
    std::optional<DownlinkLimits> downlinkLimits;
};

using WorkerContextRef = std::shared_ptr<WorkerContext>;

// Builds the session manager and the door-sense keys from conf's "lorawan_conf" (none when missing
// or when conf is not an object), the downlink limits from its "SX1301_conf", and a duplicate filter of 180 s (its bounds lowered by
// kDedupGenerationVariable and kDedupExpireVariable when they are set); `forwards` starts empty
// (fill it with `reload`). Passes on the session manager's error and the keys' ValueError.
WorkerContextRef newWorkerContext(Transmit transmit, const tavrin::utils::Json& conf);

// Replaces `forwards` with `readForwards(conf)` and writes one "forward to ..." line per
// destination; takes the downlink limits of conf's "SX1301_conf", which the radio uses from its
// next start on. A destination whose address has the wrong form is left out with one line
// "ERROR: <reason>; that destination is left out", and the others are used. A failure leaves the
// old list and limits and logs nothing.
void reload(WorkerContext& context, const tavrin::utils::Json& conf);

// The duplicate filter's membership test and insertion. An insertion that fills the filter (a
// flood of distinct payloads, see ExpireHashSet::kMaxGeneration) logs one line for the flood.
bool contains(WorkerContext& context, std::int64_t hash);
void incl(WorkerContext& context, std::int64_t hash);

// The session manager's look-up (nullptr when none) and over-the-air-activation accept (the join
// accept to transmit, or none).
lorawan::LoraWanSessionRef getSession(WorkerContext& context, const lorawan::DevAddr& devAddr);
std::optional<lorawan::LoraWanPacket> accept(WorkerContext& context, const lorawan::JoinRequest& joinRequest);

// A packet that the LoRa thread did not queue; the message is its reason ("transmit queue full:
// ...", "radio not started: ...").
TAVRIN_ERROR_KIND(TransmitRefusedError, tavrin::utils::CatchableError);

// Hands the packet to the context's `transmit` (its JSON form, with the `device` it is for, "DevEUI
// <eui>" or "DevAddr <addr>", as "device" when given, which the LoRa thread's lines name);
// completes once it is queued. Fails with TransmitRefusedError when the LoRa thread refuses it (it
// logs the refusal), or with the hand-over's error when the packet cannot be delivered.
asio::awaitable<void> queueTransmission(WorkerContext& context, const lorawan::LoraWanPacket& packet,
                                        std::string_view device = {});

// The same for an answer that nobody waits for (a join accept): a refused packet is dropped, with
// the LoRa thread's line, and `send` completes normally.
asio::awaitable<void> send(WorkerContext& context, const lorawan::LoraWanPacket& packet, std::string_view device = {});

}  // namespace tavrin::worker
