/*
 * Parses and builds LoRaWAN 1.0.x frames at the byte level, with no session state. checkHeader is
 * the shared entry point that rejects a missing header byte or a nonzero major version. parseMHdr,
 * parseJoinRequest and parseDevAddr call it, and parseDevAddr hands on to parseFhdr, which
 * advances a caller's position past FOpts. For the join accept, one body writer feeds both
 * deriveMic and serialize, so the MIC covers exactly the bytes that get encoded. The remaining
 * functions are bit-field accessors and log text forms.
 */
#include "lorawan/lorawan_packet.h"

#include "lorawan/lorawan_crypto.h"

#include <cstring>

namespace tavrin::lorawan {

namespace {
constexpr const char* kMTypeNames[] = {"JOIN_REQUEST",        "JOIN_ACCEPT",          "UNCONFIRMED_DATA_UP",
                                       "UNCONFIRMED_DATA_DOWN", "CONFIRMED_DATA_UP",  "CONFIRMED_DATA_DOWN",
                                       "REJOIN_REQUEST",        "PROPRIETARY"};

// A pos at or past the end means there is no header byte. Only major version 0 passes; the RFU
// bits are not checked.
MHdr checkHeader(std::span<const uint8_t> frame, std::size_t pos) {
    if (pos >= frame.size()) throw LoraWanPacketParsingError("No Message Header");
    MHdr h{frame[pos]};
    if (major(h) != 0) throw LoraWanPacketParsingError("Unsupported major version");
    return h;
}

// Bytes as decimal numbers joined by ", ": {1, 0} gives "1, 0".
std::string decimalList(std::span<const uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out;
}
}  // namespace

// Takes the top three bits, so the result is always 0 to 7 and indexes kMTypeNames within bounds.
MType mType(MHdr mhdr) { return static_cast<MType>(mhdr.value >> 5); }
MType mType(const MacPayload& macPayload) { return mType(macPayload.mhdr); }
uint8_t major(MHdr mhdr) { return mhdr.value & 0x03; }
uint8_t fOptsLen(uint8_t fCtrl) { return fCtrl & 0x0F; }

Direction dir(MType type) {
    switch (type) {
        case MType::UNCONFIRMED_DATA_UP:
        case MType::CONFIRMED_DATA_UP: return Direction::UPLINK;
        case MType::UNCONFIRMED_DATA_DOWN:
        case MType::CONFIRMED_DATA_DOWN: return Direction::DOWNLINK;
        // Join request, join accept, rejoin and proprietary frames have no direction here.
        default: throw LoraWanPacketError("Unknown direction");
    }
}
Direction dir(MHdr mhdr) { return dir(mType(mhdr)); }
Direction dir(const MacPayload& macPayload) { return dir(macPayload.mhdr); }

uint8_t rx1DrOffset(uint8_t dlSettings) { return (dlSettings >> 4) & 0x07; }
uint8_t rx2DataRate(uint8_t dlSettings) { return dlSettings & 0x0F; }
uint8_t delay(uint8_t rxDelay) { return rxDelay & 0x0F; }
void setRx1DrOffset(uint8_t& dlSettings, uint8_t value) {
    // Only bits 6-4 change. Example: 0x8F with value 5 becomes 0x8F | 0x50 = 0xDF, with bit 7
    // kept.
    dlSettings = static_cast<uint8_t>((dlSettings & ~0x70) | ((value & 0x07) << 4));
}
void setRx2DataRate(uint8_t& dlSettings, uint8_t value) {
    dlSettings = static_cast<uint8_t>((dlSettings & ~0x0F) | (value & 0x0F));
}
// Unlike the DLSettings setters, this replaces the whole byte and clears bits 7-4.
void setDelay(uint8_t& rxDelay, uint8_t value) { rxDelay = value & 0x0F; }

bool isJoinRequestShaped(std::span<const uint8_t> frame) {
    // The major version is not checked, so a frame passing this test may still fail
    // parseJoinRequest.
    return frame.size() == kJoinRequestSize && mType(MHdr{frame[0]}) == MType::JOIN_REQUEST;
}

MHdr parseMHdr(std::span<const uint8_t> frame) { return checkHeader(frame, 0); }

MHdr parseMHdr(std::span<const uint8_t> frame, std::size_t& pos) {
    MHdr h = checkHeader(frame, pos);
    ++pos;
    return h;
}

JoinRequest parseJoinRequest(std::span<const uint8_t> frame) {
    MHdr h = checkHeader(frame, 0);
    if (mType(h) != MType::JOIN_REQUEST) throw LoraWanPacketParsingError("Not a Join Request");
    std::size_t n = frame.size();
    // Each threshold names the first field the frame is too short to hold: 20 bytes pass the
    // DevNonce check and fail with "Invalid MIC". With the upper bound, only frames of exactly 23
    // bytes reach the copies.
    if (n <= 8) throw LoraWanPacketParsingError("Invalid AppEUI");
    if (n <= 16) throw LoraWanPacketParsingError("Invalid DevEUI");
    if (n <= 18) throw LoraWanPacketParsingError("Invalid DevNonce");
    if (n <= 22) throw LoraWanPacketParsingError("Invalid MIC");
    if (n > kJoinRequestSize) throw LoraWanPacketParsingError("Invalid frame payload");
    JoinRequest r;
    r.mhdr = h;
    std::memcpy(r.appEui.data(), frame.data() + 1, 8);
    std::memcpy(r.devEui.data(), frame.data() + 9, 8);
    std::memcpy(r.devNonce.data(), frame.data() + 17, 2);
    std::memcpy(r.mic.data(), frame.data() + 19, 4);
    return r;
}

FHdr parseFhdr(std::span<const uint8_t> frame, std::size_t& pos) {
    const std::size_t n = frame.size();
    std::size_t p = pos;
    FHdr h;
    // p > n is tested first so that n - p cannot wrap around; each later check measures what
    // remains from p.
    if (p > n || n - p < 4) throw LoraWanPacketParsingError("Invalid devAddr");
    std::memcpy(h.devAddr.data(), frame.data() + p, 4);
    if (n - p < 5) throw LoraWanPacketParsingError("Invalid fCtrl");
    h.fCtrl = frame[p + 4];
    if (n - p < 7) throw LoraWanPacketParsingError("Invalid fCnt");
    h.fCnt = {frame[p + 5], frame[p + 6]};
    std::size_t optsLen = fOptsLen(h.fCtrl);
    // Example: pos 1, a 12-byte frame and FOptsLen 3 leave 11 - 7 = 4 bytes, which is enough.
    // fOpts is then bytes 8-10 and pos ends at 11.
    if (n - p - 7 < optsLen) throw LoraWanPacketParsingError("Invalid fOpts");
    h.fOpts.assign(frame.begin() + static_cast<std::ptrdiff_t>(p + 7),
                   frame.begin() + static_cast<std::ptrdiff_t>(p + 7 + optsLen));
    pos = p + 7 + optsLen;
    return h;
}

DevAddr parseDevAddr(std::span<const uint8_t> frame) {
    MHdr h = checkHeader(frame, 0);
    // 0x40 to 0xBF are exactly the header values whose top three bits are 2 to 5, the data frame
    // types.
    if (h.value < 0x40 || h.value > 0xBF) throw LoraWanPacketParsingError("Not a MAC Payload");
    std::size_t pos = 1;
    return parseFhdr(frame, pos).devAddr;
}

namespace {
// The join-accept fields after MHDR: AppNonce .. RxDelay [, CFList] (12 or 28 bytes).
std::size_t joinAcceptBody(const JoinAccept& ja, uint8_t* out) {
    std::size_t n = 0;
    std::memcpy(out + n, ja.appNonce.data(), 3), n += 3;
    std::memcpy(out + n, ja.netId.data(), 3), n += 3;
    std::memcpy(out + n, ja.devAddr.data(), 4), n += 4;
    out[n++] = ja.dlSettings;
    out[n++] = ja.rxDelay;
    // Writes 12 bytes without CFList and 28 with it; both callers size their buffers from these
    // counts.
    if (ja.cfList) std::memcpy(out + n, ja.cfList->data(), 16), n += 16;
    return n;
}
}  // namespace

Mic deriveMic(const JoinAccept& joinAccept, const AesKey& appKey) {
    // One header byte plus at most 28 body bytes.
    uint8_t msg[29];
    msg[0] = joinAccept.mhdr.value;
    std::size_t n = 1 + joinAcceptBody(joinAccept, msg + 1);
    return cmac(appKey, std::span<const uint8_t>(msg, n));
}

void updateMic(JoinAccept& joinAccept, const AesKey& appKey) { joinAccept.mic = deriveMic(joinAccept, appKey); }

Bytes serialize(const JoinAccept& joinAccept, const AesKey& appKey) {
    // Holds 12 + 4 or 28 + 4 bytes, always 16 or 32, a whole number of blocks, so aes128Decrypt
    // does not throw here.
    uint8_t body[32];
    std::size_t n = joinAcceptBody(joinAccept, body);
    std::memcpy(body + n, joinAccept.mic.data(), 4), n += 4;
    // The join-accept encoding runs AES decryption over the body and MIC, so a device recovers
    // them with AES encryption; the MHDR stays in the clear.
    Bytes encoded = aes128Decrypt(appKey, std::span<const uint8_t>(body, n));
    Bytes out;
    out.reserve(1 + encoded.size());
    out.push_back(joinAccept.mhdr.value);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

std::string toString(MType type) {
    auto i = static_cast<std::size_t>(type);
    // Returns empty text for values cast from outside the eight types.
    return i < 8 ? kMTypeNames[i] : "";
}

std::string toString(MHdr mhdr) {
    return "ver=" + std::to_string(major(mhdr)) + " type=" + toString(mType(mhdr));
}

std::string toString(const JoinRequest& r) {
    return toString(r.mhdr) + " appEui=" + toHex(r.appEui) + " devEui=" + toHex(r.devEui) + " mic=" + toHex(r.mic);
}

std::string toString(const FHdr& h) {
    return "(devAddr: " + toHex(h.devAddr) + ", fCtrl: ..., fCnt: [" + decimalList(h.fCnt) + "], fOpts: @[" +
           decimalList(h.fOpts) + "])";
}

std::string toString(const MacPayload& m) {
    // An absent fPort prints as nothing after "fPort=".
    return toString(m.mhdr) + " fHdr=" + toString(m.fHdr) + " fPort=" + (m.fPort ? std::to_string(*m.fPort) : "") +
           " frmPayload=" + toHex(m.frmPayload) + " mic=" + toHex(m.mic);
}

}  // namespace tavrin::lorawan
