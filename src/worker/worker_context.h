// The worker thread's state: its proxy endpoint, the LoRaWAN session manager, the forwarding
// destinations and the duplicate filter, with the few delegates that the frame classification,
// the frame processing and the session operations use.
//
// Made once when the worker starts and used on the worker thread only (no locks). It holds the
// proxy by pointer: the thread owns its proxy for ever, and the coroutines on the proxy's event
// loop may hold the context (`WorkerContextRef`) without making a cycle.
#pragma once

#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_radio.h"
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_session_manager.h"
#include "threadproxy/thread_proxy.h"
#include "utils/errors.h"
#include "utils/expire_hash_set.h"
#include "utils/json.h"
#include "worker/format/door_sense.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace tavrin::worker {

enum class ForwardProto : uint8_t { FORWARD_UDP = 0, FORWARD_HTTP = 1 };
enum class ForwardMethod : uint8_t { POST = 0, PUT = 1 };

// "POST" or "PUT".
std::string methodText(ForwardMethod meth);

// One forwarding destination. `address` and `port` are meaningful for FORWARD_UDP, `meth` and
// `url` for FORWARD_HTTP; the other pair stays at its default.
struct ForwardConf {
    lorawan::Eui64 id{};  // the gateway identifier, bytes in the order of the "gateway_ID" hex text
    ForwardProto proto = ForwardProto::FORWARD_UDP;
    std::string address;
    uint16_t port = 0;  // the configured port (refused outside 0 to 65535)
    ForwardMethod meth = ForwardMethod::POST;
    std::string url;
    bool operator==(const ForwardConf&) const = default;
};

// Ports one UDP range ("serv_port_down" to "serv_port_up") may hold.
inline constexpr std::size_t kMaxUdpPorts = 1024;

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

struct WorkerContext {
    threadproxy::ThreadProxy* proxy = nullptr;           // the worker thread's endpoint; not owned
    lorawan::LoraWanSessionManagerRef sessionManager;
    std::vector<ForwardConf> forwards;      // UDP destinations in port order, then at most one HTTP
    std::uint64_t forwardsGeneration = 0;   // counts the lists `reload` installed
    std::shared_ptr<tavrin::utils::ExpireHashSet> dedup;   // hashes of recently received payloads
    DoorSenseKeys doorSenseKeys{};          // from "lorawan_conf.door_sense_keys"; never logged
};

using WorkerContextRef = std::shared_ptr<WorkerContext>;

// Builds the session manager and the door-sense keys from conf's "lorawan_conf" (none when missing
// or when conf is not an object) and a duplicate filter of 180 s (its bounds lowered by
// kDedupGenerationVariable and kDedupExpireVariable when they are set); `forwards` starts empty
// (fill it with `reload`). Passes on the session manager's error and the keys' ValueError.
WorkerContextRef newWorkerContext(tavrin::threadproxy::ThreadProxy& proxy, const tavrin::utils::Json& conf);

// The forwarding destinations of conf's "gateway_conf" (conf is the whole configuration
// document): the UDP destinations of "server_address", one per port from "serv_port_down" to
// "serv_port_up" in increasing order, then at most one HTTP destination. Reads the document and
// nothing else, so it also checks a configuration before it is used. Throws the hex parser's error
// for a "gateway_ID" that is not 16 hex digits (missing included), then RangeError for a port
// outside 0 to 65535, a reversed range ("serv_port_down" above "serv_port_up", which would forward
// nothing) or a range of more than `kMaxUdpPorts` ports (ports are checked only when
// "server_address" is set).
std::vector<ForwardConf> readForwards(const tavrin::utils::Json& conf);

// Replaces `forwards` with `readForwards(conf)` and writes one "forward to ..." line per
// destination. A failure leaves the old list and logs nothing.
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

// Asks the thread "lora" to queue the packet ("send" with its JSON form); completes once it is
// queued. Fails with TransmitRefusedError when the LoRa thread refuses it (it logs the refusal), or
// with the proxy's error when the message cannot be delivered. The context's proxy must outlive
// the returned awaitable (it always does on the worker thread).
asio::awaitable<void> queueTransmission(WorkerContext& context, const lorawan::LoraWanPacket& packet);

// The same for an answer that nobody waits for (a join accept): a refused packet is dropped, with
// the LoRa thread's line, and `send` completes normally.
asio::awaitable<void> send(WorkerContext& context, const lorawan::LoraWanPacket& packet);

}  // namespace tavrin::worker
