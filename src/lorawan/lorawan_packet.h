// LoRaWAN 1.0.x frame layer without session state: MAC header and message types, join request,
// frame header, data-frame record, join accept, their text forms and the frame-layer errors.
// Multi-byte fields stay byte arrays in frame order.
#pragma once

#include "lorawan/lorawan_utils.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::lorawan {

// Catch LoraWanPacketError to catch all three.
TAVRIN_ERROR_KIND(LoraWanPacketError, tavrin::utils::CatchableError);
TAVRIN_ERROR_KIND(LoraWanPacketParsingError, LoraWanPacketError);
TAVRIN_ERROR_KIND(LoraWanPacketSerializationError, LoraWanPacketError);

enum class MType : uint8_t {
    JOIN_REQUEST = 0,
    JOIN_ACCEPT = 1,
    UNCONFIRMED_DATA_UP = 2,
    UNCONFIRMED_DATA_DOWN = 3,
    CONFIRMED_DATA_UP = 4,
    CONFIRMED_DATA_DOWN = 5,
    REJOIN_REQUEST = 6,
    PROPRIETARY = 7,
};

// The numeric value is the Dir byte of the cipher and MIC blocks.
enum class Direction : uint8_t { UPLINK = 0, DOWNLINK = 1 };

// The MAC header byte: mType in bits 7-5, RFU in 4-2, major in 1-0.
struct MHdr {
    uint8_t value = 0;
    bool operator==(const MHdr&) const = default;
};

using FCnt = ByteArray<2>;  // frame order: least significant byte first

struct JoinRequest {
    MHdr mhdr;
    Eui64 appEui{};
    Eui64 devEui{};
    DevNonce devNonce{};
    Mic mic{};
    bool operator==(const JoinRequest&) const = default;
};

struct FHdr {
    DevAddr devAddr{};
    uint8_t fCtrl = 0;  // low four bits: FOptsLen; the rest carried unread
    FCnt fCnt{};
    Bytes fOpts;        // MAC commands, carried unread
    bool operator==(const FHdr&) const = default;
};

struct JoinAccept {
    MHdr mhdr{0x20};
    AppNonce appNonce{};
    NetId netId{};
    DevAddr devAddr{};
    uint8_t dlSettings = 0;  // bit 7 RFU, bits 6-4 rx1DrOffset, bits 3-0 rx2DataRate
    uint8_t rxDelay = 0;     // bits 3-0 delay
    std::optional<Block> cfList;
    Mic mic{};
    bool operator==(const JoinAccept&) const = default;
};

// A data frame (message types 2 to 5). `frmPayload` is always the clear payload.
struct MacPayload {
    MHdr mhdr;
    FHdr fHdr;
    std::optional<uint8_t> fPort;
    Bytes frmPayload;
    Mic mic{};
    bool operator==(const MacPayload&) const = default;
};

MType mType(MHdr mhdr);
MType mType(const MacPayload& macPayload);
uint8_t major(MHdr mhdr);
uint8_t fOptsLen(uint8_t fCtrl);

// UPLINK for types 2 and 4, DOWNLINK for 3 and 5; any other type: LoraWanPacketError "Unknown direction".
Direction dir(MType type);
Direction dir(MHdr mhdr);
Direction dir(const MacPayload& macPayload);

// DLSettings / RxDelay bit fields.
uint8_t rx1DrOffset(uint8_t dlSettings);
uint8_t rx2DataRate(uint8_t dlSettings);
uint8_t delay(uint8_t rxDelay);
void setRx1DrOffset(uint8_t& dlSettings, uint8_t value);  // low 3 bits into bits 6-4
void setRx2DataRate(uint8_t& dlSettings, uint8_t value);  // low 4 bits into bits 3-0
void setDelay(uint8_t& rxDelay, uint8_t value);           // whole byte = low 4 bits

// A join request's size on the air: MHDR, AppEUI, DevEUI, DevNonce and MIC.
inline constexpr std::size_t kJoinRequestSize = 23;

// Whether a frame has a join request's message type and size (its major version is not looked
// at): a frame whose count a join accept may be scheduled from.
bool isJoinRequestShaped(std::span<const uint8_t> frame);

// The header byte at position 0 / at `pos` (advancing it). "No Message Header",
// "Unsupported major version".
MHdr parseMHdr(std::span<const uint8_t> frame);
MHdr parseMHdr(std::span<const uint8_t> frame, std::size_t& pos);
// A whole join request (kJoinRequestSize bytes); the MIC is carried, not verified.
JoinRequest parseJoinRequest(std::span<const uint8_t> frame);
// The frame header at `pos`; `pos` ends past the FOpts.
FHdr parseFhdr(std::span<const uint8_t> frame, std::size_t& pos);
// The device address of a data frame (types 2 to 5, else "Not a MAC Payload").
DevAddr parseDevAddr(std::span<const uint8_t> frame);

// Join-accept MIC over MHDR..RxDelay[,CFList] under the AppKey; `updateMic` stores it.
Mic deriveMic(const JoinAccept& joinAccept, const AesKey& appKey);
void updateMic(JoinAccept& joinAccept, const AesKey& appKey);
// MHDR, then AES-decrypt(appKey) of the rest with the stored MIC: 17 or 33 bytes.
Bytes serialize(const JoinAccept& joinAccept, const AesKey& appKey);

// Text forms used in log lines.
std::string toString(MType type);
std::string toString(MHdr mhdr);
std::string toString(const JoinRequest& joinRequest);
std::string toString(const FHdr& fHdr);
std::string toString(const MacPayload& macPayload);

}  // namespace tavrin::lorawan
