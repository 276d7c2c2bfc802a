// One activated device's LoRaWAN 1.0.x session (address, session keys, frame counters) and the
// session-bound frame operations: FRMPayload encryption, data-frame MIC, building, encoding and
// parsing data frames, the join accept of a new session, and the counters.
#pragma once

#include "lorawan/lorawan_crypto.h"
#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_region.h"
#include "lorawan/lorawan_utils.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tavrin::lorawan {

// The width of a frame counter. FCNT_16: the counter is the 16-bit FCnt the frames carry.
// FCNT_32: frames carry the low 16 bits of a 32-bit counter, whose upper half is inferred.
enum class FCntKind : uint8_t { FCNT_16 = 0, FCNT_32 = 1 };

// How far a received FCnt may run ahead of the last one the session took. Farther, or not above it
// (a replay, a device restarted without keeping its counter), the frame is refused and the counter
// stays: a device behind is taken again once its FCnt is back within reach, one that lost more
// frames than this in a row once its session is made anew. The bound also keeps the 16-bit FCnt
// from wrapping more than once between two frames the session takes.
inline constexpr uint32_t kMaxFCntGap = 16384;

// Shared by the session table and the operations in progress (hold it by LoraWanSessionRef).
// The session keys are fixed at creation; their expanded AES schedules are kept beside them so
// per-frame work does no key expansion.
class LoraWanSession {
public:
    LoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId, const AesKey& nwkSKey,
                   const AesKey& appSKey);

    Region region;
    DevAddr devAddr;
    // Devices count on past 65,535: both counters are 32-bit.
    FCntKind fCntUpKind = FCntKind::FCNT_32;
    uint32_t fCntUp = 0;
    FCntKind fCntDnKind = FCntKind::FCNT_32;
    uint32_t fCntDn = 0;
    // False until an uplink has set fCntUp. Until then the device's counter is unknown (an ABP
    // device counts on while the gateway is down, sessions are not kept), so the first uplink is
    // taken at its FCnt whatever the gap.
    bool fCntUpKnown = false;
    NetId netId;
    uint8_t dlSettings = 0;
    uint8_t rxDelay = 1;

    const AesKey& nwkSKey() const { return nwkSKey_; }
    const AesKey& appSKey() const { return appSKey_; }
    const CmacKey& nwkCmac() const { return nwkCmac_; }
    const Aes128& appCipher() const { return appCipher_; }

private:
    AesKey nwkSKey_;
    AesKey appSKey_;
    CmacKey nwkCmac_;
    Aes128 appCipher_;
};

using LoraWanSessionRef = std::shared_ptr<LoraWanSession>;

// A session with the given keys (ABP devices, sessions added through RPC).
LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& nwkSKey, const AesKey& appSKey);
// A session whose keys are derived from the AppKey at join (over-the-air activation).
LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& appKey, const AppNonce& appNonce, const DevNonce& devNonce);

// The FRMPayload XORed with the key stream (encrypts clear text, decrypts cipher text).
// LoraWanPacketSerializationError "No frame payload to encrypt" / "FPort is required for non-empty FrmPayload".
Bytes xorFrmPayload(const MacPayload& macPayload, const LoraWanSession& session);
Mic deriveMic(const MacPayload& macPayload, const LoraWanSession& session);
void updateMic(MacPayload& macPayload, const LoraWanSession& session);
// Never fails: any failure to derive gives false.
bool verifyMic(const MacPayload& macPayload, const LoraWanSession& session);
// A new data frame ready to encode (types 2 to 5, else LoraWanPacketError "only MT_MAC_PAYLOAD is accepted").
MacPayload initMacPayload(const LoraWanSession& session, MType type, uint8_t fPort, Bytes payload);
// The frame bytes, with the payload encrypted and the stored MIC.
Bytes serialize(const MacPayload& macPayload, const LoraWanSession& session);
// A received data frame with its FRMPayload decrypted; the MIC is carried, not verified.
MacPayload parseMacPayload(std::span<const uint8_t> frame, const LoraWanSession& session);
// The join accept announcing a new session (MHDR 0x20, MIC under the AppKey).
JoinAccept initJoinAccept(const LoraWanSession& session, const AesKey& appKey, const AppNonce& appNonce,
                          const std::optional<Block>& cfList);

// The full counter value the frame's FCnt stands for, placed by the session's counter of the
// frame's direction: FCNT_16, the FCnt itself; FCNT_32, the first value from the counter on whose
// low 16 bits are the FCnt (one wrap of the 16-bit FCnt at most, so an FCnt below the counter's
// low half means the upper half moved on by one). The key stream and the MIC of a data frame use
// this value, so a received frame is decrypted and verified with it before the counter moves; a
// frame built from the session carries the counter's low half and stands for the counter itself.
// "Unknown direction" for types other than data frames.
uint32_t frameCounter(const LoraWanSession& session, const MacPayload& macPayload);
// Whether the session takes a received frame at its FCnt: 1 to kMaxFCntGap above the last value
// the session took in its direction (the uplink counter; for downlinks heard on air, the value
// before the downlink counter, which is the next one to send), or any FCnt for the first uplink of
// a session whose device's counter is not known yet. A frame at the last value itself is the one
// that set it, sent again: a replay, never a new reading. Never fails: other types give false.
bool acceptsFCnt(const LoraWanSession& session, const MacPayload& macPayload);

// A frame the session does not take by its FCnt, placed by its MIC.
struct RefusedFCnt {
    uint32_t value;  // the full counter value at which the frame's MIC verifies
    int64_t last;    // the last value the session took in the frame's direction (-1: none yet)
    bool above;      // more than kMaxFCntGap above `last`; otherwise not above it (a replay)
};
// For a data frame that `acceptsFCnt` refuses: the full counter value at which `frame` (the whole
// frame as received, MIC included) verifies under the session's NwkSKey, tried at or below the
// last value first (a frame sent before), then above it. None when it verifies at neither: the
// frame is not the device's (a wrong MIC), or it is of another type.
std::optional<RefusedFCnt> placeRefusedFCnt(const LoraWanSession& session, const MacPayload& macPayload,
                                            std::span<const uint8_t> frame);

void incFCntDn16(LoraWanSession& session);
void incFCntDn32(LoraWanSession& session);
void incFCntDn(LoraWanSession& session);
// The counter set to the value the FCnt stands for (see frameCounter); the uplink counter is known
// from then on.
void syncFCntUp(LoraWanSession& session, const FCnt& fCnt);
void syncFCntDn(LoraWanSession& session, const FCnt& fCnt);
// The counter of the frame's direction from its FCnt ("Unknown direction" for other types).
void syncFCnt(LoraWanSession& session, const MacPayload& macPayload);

}  // namespace tavrin::lorawan
