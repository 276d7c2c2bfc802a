// The worker's registry of LoRaWAN devices: the OTAA devices that may join, the table of current
// sessions by device address, and the answer to a join request.
#pragma once

#include "lorawan/downlink.h"
#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_region.h"
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_utils.h"
#include "utils/json.h"
#include "utils/log.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::lorawan {

// A bad "lorawan_conf" section.
TAVRIN_ERROR_KIND(LoraWanSessionManagerError, tavrin::utils::CatchableError);

struct OtaaDevice {
    Eui64 appEui{};
    Eui64 devEui{};
    DevAddr devAddr{};
    NetId netId{};
    AesKey appKey{};
};

// Writes one log line (without its newline).
using LogLineFn = std::function<void(std::string_view)>;
// Fills the buffer with cryptographically secure random bytes.
using RandomBytesFn = std::function<void(uint8_t*, std::size_t)>;

// libsodium's randombytes_buf.
void secureRandomBytes(uint8_t* out, std::size_t n);

// How many DevNonces of accepted joins are remembered per OTAA device (in memory; the oldest is
// forgotten first).
inline constexpr std::size_t kDevNonceHistory = 1024;

class LoraWanSessionManager {
public:
    Region region = Region::AS_920_923;
    std::vector<OtaaDevice> otaaDevices;
    std::unordered_map<DevAddr, LoraWanSessionRef, DevAddrHash> sessions;
    // The DevNonces of each device's accepted joins by DevEUI, oldest first, at most
    // kDevNonceHistory each: a join request that repeats one is a replay.
    std::map<Eui64, std::deque<DevNonce>> usedDevNonces;
    // Source of AppNonces; secure by default, replaceable in tests.
    RandomBytesFn randomBytes = secureRandomBytes;
};

// What became of a join request.
enum class JoinOutcome : uint8_t {
    ACCEPTED,        // new session; the join accept is to be sent
    UNKNOWN_DEVICE,  // no OTAA record with its AppEUI and DevEUI
    INVALID_MIC,     // the record's AppKey does not give its MIC
    REPLAYED,        // a DevNonce the device already used: no answer, the session stays as it is
};

struct JoinAnswer {
    JoinOutcome outcome = JoinOutcome::UNKNOWN_DEVICE;
    std::optional<LoraWanPacket> joinAccept;  // with ACCEPTED only
};

using LoraWanSessionManagerRef = std::shared_ptr<LoraWanSessionManager>;

// Builds the manager from the "lorawan_conf" object (null or a non-object reads as empty).
// Writes one "INFO: OTAA ..." / "INFO: ABP devAddr=0x..." line per device through `log`.
// Failures: LoraWanSessionManagerError. A region or a list that cannot be read gives "Unknown
// region `<text>`", "Missing otaa or not an array", "Missing abp or not an array"; a device's
// member names the device (by its devEui, or devAddr for ABP, else by its place in the list), the
// member and what it must hold, and what it holds unless it is a key: "ABP device 26011F2E: nwkSKey
// must be 32 hexadecimal digits", "OTAA device #2: devEui must be 16 hexadecimal digits, not
// \"0004\"", "ABP device 26011F2E: netId is missing (6 hexadecimal digits)".
LoraWanSessionManagerRef newLoraWanSessionManager(const tavrin::utils::Json& conf, const LogLineFn& log = tavrin::utils::writeLogLine);

// The session stored under the address, or nullptr.
LoraWanSessionRef getSession(const LoraWanSessionManager& manager, const DevAddr& devAddr);
void delSession(LoraWanSessionManager& manager, const DevAddr& devAddr);
// For a known device whose request carries the right MIC and a DevNonce it has not used before: a
// new session (replacing any of the same address), the nonce remembered, and the join accept to
// transmit (923.2 MHz, SF10, BW125, 14 dBm, immediate; the caller times it). Otherwise no accept,
// and nothing changes: a request with a wrong MIC never uses up a nonce.
JoinAnswer answerJoin(LoraWanSessionManager& manager, const JoinRequest& joinRequest);
// The join accept of `answerJoin`, or none.
std::optional<LoraWanPacket> accept(LoraWanSessionManager& manager, const JoinRequest& joinRequest);

}  // namespace tavrin::lorawan
