/*
 * Carries out the per-frame work of one LoRaWAN session: data frames are built from the session's
 * counters, encoded with the FRMPayload encrypted and the MIC appended, and parsed back with the
 * payload decrypted. The key stream and the MIC both depend on the full counter value that
 * frameCounter infers from the 16-bit FCnt and the session's counter for that direction. A
 * received frame must therefore be parsed and checked before syncFCnt moves the counter.
 * acceptsFCnt decides whether a frame's FCnt is taken, and placeRefusedFCnt finds, by trying the
 * MIC, which counter value a refused frame was sent at. The session's counters are changed only by
 * the inc and sync functions.
 */
#include "lorawan/lorawan_session.h"

#include <cstring>

namespace tavrin::lorawan {

// Expands both session keys once. The CMAC key from the NwkSKey signs frames and, through its
// cipher, encrypts FPort 0 payloads; the AES cipher from the AppSKey encrypts every other port.
LoraWanSession::LoraWanSession(Region region_, const DevAddr& devAddr_, const NetId& netId_,
                               const AesKey& nwkSKey, const AesKey& appSKey)
    : region(region_),
      devAddr(devAddr_),
      netId(netId_),
      nwkSKey_(nwkSKey),
      appSKey_(appSKey),
      nwkCmac_(nwkSKey),
      appCipher_(appSKey) {}

LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& nwkSKey, const AesKey& appSKey) {
    return std::make_shared<LoraWanSession>(region, devAddr, netId, nwkSKey, appSKey);
}

LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& appKey, const AppNonce& appNonce, const DevNonce& devNonce) {
    // Derives the NwkSKey and AppSKey from the AppKey, the NetID and both nonces, then builds the
    // session as with given keys.
    SessionKeys keys = initSessionKeys(appKey, netId, appNonce, devNonce);
    return newLoraWanSession(region, devAddr, netId, keys.nwkSKey, keys.appSKey);
}

namespace {
// Takes every MType whose value lies from unconfirmed data up through confirmed data down.
bool isDataType(MType t) { return t >= MType::UNCONFIRMED_DATA_UP && t <= MType::CONFIRMED_DATA_DOWN; }

uint32_t counterOf(const LoraWanSession& s, Direction d) { return d == Direction::UPLINK ? s.fCntUp : s.fCntDn; }
FCntKind kindOf(const LoraWanSession& s, Direction d) { return d == Direction::UPLINK ? s.fCntUpKind : s.fCntDnKind; }

// FCnt is stored little-endian: bytes {0x34, 0x12} give 0x1234.
uint32_t fCntValue(const FCnt& fCnt) { return static_cast<uint32_t>(fCnt[0]) | static_cast<uint32_t>(fCnt[1]) << 8; }

// The value a 16-bit FCnt stands for, placed by `counter` (see frameCounter).
uint32_t placeFCnt(uint32_t counter, FCntKind kind, const FCnt& fCnt) {
    const uint32_t f = fCntValue(fCnt);
    // An FCNT_16 counter is the FCnt itself, with no upper half to infer.
    if (kind != FCntKind::FCNT_32) return f;
    uint32_t hi = counter >> 16;
    // Example: counter 0x0001FFF0 and FCnt 0x0005. Since 0x0005 is below the low half 0xFFF0, the
    // upper half goes from 1 to 2 and the result is 0x00020005. FCnt 0xFFF5 keeps the upper half
    // and gives 0x0001FFF5.
    if (f < (counter & 0xFFFF)) hi = (hi + 1) & 0xFFFF;  // the 16-bit FCnt wrapped
    return hi << 16 | f;
}

[[noreturn]] void throwFPortRequired() {
    throw LoraWanPacketSerializationError("FPort is required for non-empty FrmPayload");
}

// Writes the counter part shared by the cipher block A_i and the MIC block B0 (bytes 5..13).
void fillCounterBlock(uint8_t* b, Direction d, const DevAddr& addr, const FCnt& fCnt, uint32_t c) {
    // Bytes 1..4 are zero and byte 5 is the direction. Bytes 10..13 hold the full counter
    // little-endian: the low half comes from the frame's FCnt, the high half from c. The caller
    // sets bytes 0 and 15.
    b[1] = b[2] = b[3] = b[4] = 0;
    b[5] = static_cast<uint8_t>(d);
    std::memcpy(b + 6, addr.data(), 4);
    b[10] = fCnt[0];
    b[11] = fCnt[1];
    b[12] = static_cast<uint8_t>(c >> 16);
    b[13] = static_cast<uint8_t>(c >> 24);
    b[14] = 0;
}

// The frame bytes from MHDR through the (encrypted) FRMPayload, without the MIC.
Bytes frameWithoutMic(const MacPayload& m, const LoraWanSession& s) {
    // A payload without FPort cannot be encoded. An FPort with an empty payload is written alone.
    if (!m.frmPayload.empty() && !m.fPort) throwFPortRequired();
    Bytes out;
    out.reserve(1 + 7 + m.fHdr.fOpts.size() + 1 + m.frmPayload.size() + 4);
    out.push_back(m.mhdr.value);
    out.insert(out.end(), m.fHdr.devAddr.begin(), m.fHdr.devAddr.end());
    out.push_back(m.fHdr.fCtrl);
    out.insert(out.end(), m.fHdr.fCnt.begin(), m.fHdr.fCnt.end());
    out.insert(out.end(), m.fHdr.fOpts.begin(), m.fHdr.fOpts.end());
    // With no FPort nothing follows FOpts.
    if (m.fPort) {
        out.push_back(*m.fPort);
        if (!m.frmPayload.empty()) {
            Bytes enc = xorFrmPayload(m, s);
            out.insert(out.end(), enc.begin(), enc.end());
        }
    }
    return out;
}

// The MIC of `msg` (the frame without its MIC) at the full counter value `c`.
Mic micOfFrame(std::span<const uint8_t> msg, const MacPayload& m, const LoraWanSession& s, uint32_t c) {
    uint8_t b0[16];
    // 0x49 marks the MIC block B0. Byte 15 holds the length of the signed message cast to one
    // byte.
    b0[0] = 0x49;
    Direction d = dir(m);
    fillCounterBlock(b0, d, m.fHdr.devAddr, m.fHdr.fCnt, c);
    b0[15] = static_cast<uint8_t>(msg.size());
    CmacStream stream(s.nwkCmac());
    stream.update(std::span<const uint8_t>(b0, 16));
    stream.update(msg);
    Block tag = stream.finish();
    // The MIC is the first four bytes of the 16-byte CMAC tag.
    return {tag[0], tag[1], tag[2], tag[3]};
}
}  // namespace

Bytes xorFrmPayload(const MacPayload& m, const LoraWanSession& s) {
    if (!isDataType(mType(m))) throw LoraWanPacketSerializationError("No frame payload to encrypt");
    // An empty payload returns empty before FPort is checked, so it needs no port.
    if (m.frmPayload.empty()) return {};
    if (!m.fPort) throwFPortRequired();
    uint8_t a[16];
    a[0] = 0x01;
    // The block uses the session's address and the counter placed from the session's current
    // counter. Decrypting a received frame therefore depends on the counter not having moved yet.
    fillCounterBlock(a, dir(m), s.devAddr, m.fHdr.fCnt, frameCounter(s, m));
    Bytes out(m.frmPayload);
    // FPort 0 is keyed by the NwkSKey, reached through the CMAC key's cipher; every other port
    // uses the AppSKey.
    const Aes128* cipher = *m.fPort == 0 ? &s.nwkCmac().cipher : &s.appCipher();
    // Key-stream block i is A_i with byte 15 = i, starting at 1, then encrypted. A 20-byte payload
    // uses block 1 for 16 bytes and block 2 for the last 4. XOR again restores the input, so the
    // same call encrypts and decrypts.
    for (std::size_t off = 0, i = 1; off < out.size(); off += 16, ++i) {
        uint8_t stream[16];
        std::memcpy(stream, a, 16);
        stream[15] = static_cast<uint8_t>(i);
        cipher->encryptInPlace(stream);
        std::size_t n = std::min<std::size_t>(16, out.size() - off);
        for (std::size_t j = 0; j < n; ++j) out[off + j] ^= stream[j];
    }
    return out;
}

Mic deriveMic(const MacPayload& m, const LoraWanSession& s) {
    // The MIC covers the frame with its payload already encrypted by frameWithoutMic.
    Bytes msg = frameWithoutMic(m, s);
    return micOfFrame(msg, m, s, frameCounter(s, m));
}

void updateMic(MacPayload& m, const LoraWanSession& s) { m.mic = deriveMic(m, s); }

bool verifyMic(const MacPayload& m, const LoraWanSession& s) {
    try {
        // Any exception while encoding, such as a payload without FPort, counts as a failed check.
        // The comparison does not stop at the first differing byte.
        return constantTimeEqual(deriveMic(m, s), m.mic);
    } catch (const std::exception&) {
        return false;
    }
}

MacPayload initMacPayload(const LoraWanSession& s, MType type, uint8_t fPort, Bytes payload) {
    if (!isDataType(type)) throw LoraWanPacketError("only MT_MAC_PAYLOAD is accepted");
    MacPayload m;
    // MType goes in the top three bits of MHDR; the low five bits are zero.
    m.mhdr = MHdr{static_cast<uint8_t>(static_cast<uint8_t>(type) << 5)};
    m.fHdr.devAddr = s.devAddr;
    m.fHdr.fCtrl = 0;
    // The frame carries the low 16 bits of the session's counter for its direction, so
    // frameCounter places it back at exactly that counter. The counter is not advanced here.
    uint32_t c = counterOf(s, dir(type));
    m.fHdr.fCnt = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    m.fPort = fPort;
    m.frmPayload = std::move(payload);
    m.mic = deriveMic(m, s);
    return m;
}

Bytes serialize(const MacPayload& m, const LoraWanSession& s) {
    Bytes out = frameWithoutMic(m, s);
    // The stored MIC is appended, not recomputed: after changing the frame, call updateMic first.
    out.insert(out.end(), m.mic.begin(), m.mic.end());
    return out;
}

MacPayload parseMacPayload(std::span<const uint8_t> frame, const LoraWanSession& s) {
    std::size_t pos = 0;
    MacPayload m;
    m.mhdr = parseMHdr(frame, pos);
    if (!isDataType(mType(m.mhdr))) throw LoraWanPacketParsingError("Not a MacPayload");
    m.fHdr = parseFhdr(frame, pos);
    // At least four bytes must remain after the header for the MIC.
    if (frame.size() < pos + 4) throw LoraWanPacketParsingError("Invalid FrmPayload");
    // r counts the bytes between header and MIC: the first is FPort, the rest the encrypted
    // payload. With 12 bytes after the header, r is 8, giving FPort plus 7 payload bytes. r of 0
    // leaves FPort unset and the payload empty.
    std::size_t r = frame.size() - pos - 4;
    if (r >= 1) {
        m.fPort = frame[pos];
        m.frmPayload.assign(frame.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                            frame.begin() + static_cast<std::ptrdiff_t>(pos + r));
    }
    // Decrypted with the session's current counter, so this runs before any counter update for the
    // frame.
    m.frmPayload = xorFrmPayload(m, s);
    std::memcpy(m.mic.data(), frame.data() + frame.size() - 4, 4);
    return m;
}

JoinAccept initJoinAccept(const LoraWanSession& s, const AesKey& appKey, const AppNonce& appNonce,
                          const std::optional<Block>& cfList) {
    JoinAccept ja;
    // The accept copies the session's address, NetID, DLSettings and RxDelay, so the device
    // receives the values the session holds.
    ja.mhdr = MHdr{0x20};
    ja.appNonce = appNonce;
    ja.netId = s.netId;
    ja.devAddr = s.devAddr;
    ja.dlSettings = s.dlSettings;
    ja.rxDelay = s.rxDelay;
    ja.cfList = cfList;
    updateMic(ja, appKey);
    return ja;
}

uint32_t frameCounter(const LoraWanSession& s, const MacPayload& m) {
    const Direction d = dir(m);
    return placeFCnt(counterOf(s, d), kindOf(s, d), m.fHdr.fCnt);
}

namespace {
// The last value the session took in a direction: the uplink counter; the one before the
// downlink counter, which is the next to send (-1 before the first).
int64_t lastTaken(const LoraWanSession& s, Direction d) {
    // Example: fCntDn 0 gives -1, since no downlink has been sent yet.
    return d == Direction::UPLINK ? int64_t{s.fCntUp} : int64_t{s.fCntDn} - 1;
}
}  // namespace

bool acceptsFCnt(const LoraWanSession& s, const MacPayload& m) {
    if (!isDataType(mType(m))) return false;
    const Direction d = dir(m);
    if (d == Direction::UPLINK && !s.fCntUpKnown) return true;
    // How far the FCnt runs ahead of the last value's low half, the same for both widths.
    const auto last = static_cast<uint32_t>(lastTaken(s, d));
    // The unsigned difference masked to 16 bits is the forward distance modulo 65536. Last 0x1FFFE
    // with FCnt 0x0002 gives gap 4 and is taken; a repeat of 0xFFFE gives 0 and is refused. Before
    // any downlink, last -1 reads as 0xFFFFFFFF, so FCnt 0 gives gap 1.
    const uint32_t gap = (fCntValue(m.fHdr.fCnt) - last) & 0xFFFF;
    return gap >= 1 && gap <= kMaxFCntGap;
}

std::optional<RefusedFCnt> placeRefusedFCnt(const LoraWanSession& s, const MacPayload& m,
                                            std::span<const uint8_t> frame) {
    // With fewer than four bytes there is no MIC to try.
    if (!isDataType(mType(m)) || frame.size() < 4) return std::nullopt;
    // The MIC is tried over the received bytes themselves, with no re-encoding of the parsed
    // frame.
    const std::span<const uint8_t> msg = frame.first(frame.size() - 4);
    const auto verifiesAt = [&](uint32_t c) { return constantTimeEqual(micOfFrame(msg, m, s, c), m.mic); };
    const Direction d = dir(m);
    const int64_t last = lastTaken(s, d);
    const uint32_t f = fCntValue(m.fHdr.fCnt);
    if (kindOf(s, d) != FCntKind::FCNT_32) {
        if (!verifiesAt(f)) return std::nullopt;
        // With 16-bit counters the FCnt itself is the only candidate.
        return RefusedFCnt{f, last, f > last};
    }
    // At or below the last value: as far back as the low halves are apart, when the counter has
    // come that far.
    const int64_t back = (static_cast<int64_t>(last) - f) & 0xFFFF;
    // Example: last 100 with FCnt 50 gives back 50 and tries 50; FCnt 100 gives back 0, the last
    // frame itself. When last is -1, back is never at or below it, so only the forward try runs.
    if (back <= last && verifiesAt(static_cast<uint32_t>(last - back))) {
        return RefusedFCnt{static_cast<uint32_t>(last - back), last, false};
    }
    const int64_t ahead = (f - last) & 0xFFFF;
    // ahead 0 is skipped because that value was already tried as back 0. Example: last 100 with
    // FCnt 20000 gives ahead 19900 and tries 20000.
    if (ahead != 0 && verifiesAt(static_cast<uint32_t>(last + ahead))) {
        return RefusedFCnt{static_cast<uint32_t>(last + ahead), last, true};
    }
    return std::nullopt;
}

// The 16-bit counter wraps: 0xFFFF becomes 0.
void incFCntDn16(LoraWanSession& s) { s.fCntDn = (s.fCntDn + 1) & 0xFFFF; }
void incFCntDn32(LoraWanSession& s) { s.fCntDn = s.fCntDn + 1; }
void incFCntDn(LoraWanSession& s) {
    if (s.fCntDnKind == FCntKind::FCNT_32)
        incFCntDn32(s);
    else
        incFCntDn16(s);
}

void syncFCntUp(LoraWanSession& s, const FCnt& fCnt) {
    s.fCntUp = placeFCnt(s.fCntUp, s.fCntUpKind, fCnt);
    s.fCntUpKnown = true;
}
// Unlike incFCntDn, this leaves the counter at the frame's own value rather than one past it.
void syncFCntDn(LoraWanSession& s, const FCnt& fCnt) { s.fCntDn = placeFCnt(s.fCntDn, s.fCntDnKind, fCnt); }

void syncFCnt(LoraWanSession& s, const MacPayload& m) {
    if (dir(m) == Direction::UPLINK)
        syncFCntUp(s, m.fHdr.fCnt);
    else
        syncFCntDn(s, m.fHdr.fCnt);
}

}  // namespace tavrin::lorawan
