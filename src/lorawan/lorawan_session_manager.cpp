#include "lorawan/lorawan_session_manager.h"

#include "quillutils/libsodium.h"
#include "utils/json_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;

namespace tavrin::lorawan {

void secureRandomBytes(uint8_t* out, std::size_t n) { quillutils::sodium().randombytes_buf(out, n); }

namespace {
// The member's hex text as N bytes; a missing member, or one that is no text, counts as "".
template <std::size_t N>
ByteArray<N> hexMember(const Json& obj, const char* key, const std::string& message, bool quote) {
    std::string text = jsonGetOr<std::string>(obj, key, {});
    if (!isValidHexStr(text, N)) throw LoraWanSessionManagerError(quote ? message + "`" + text + "`" : message);
    return parseHexByteArray<N>(text);
}
}  // namespace

LoraWanSessionManagerRef newLoraWanSessionManager(const Json& conf, const LogLineFn& log) {
    auto manager = std::make_shared<LoraWanSessionManager>();

    std::string regionText = jsonGetOr<std::string>(conf, "region", {});
    try {
        manager->region = parseEnum<Region>(regionText);
    } catch (const ValueError&) {
        throw LoraWanSessionManagerError("Unknown region `" + regionText + "`");
    }

    const Json* otaa = jsonFind(conf, "otaa");
    if (otaa == nullptr || !otaa->is_array()) throw LoraWanSessionManagerError("Missing otaa or not an array");
    for (const Json& e : *otaa) {
        OtaaDevice d;
        d.appEui = hexMember<8>(e, "appEui", "Missing or invalid appEui: ", true);
        d.devEui = hexMember<8>(e, "devEui", "Missing or invalid devEui: ", true);
        d.appKey = hexMember<16>(e, "appKey", "Missing or invalid appKey", false);
        d.netId = hexMember<3>(e, "netId", "Missing or invalid netId ", true);
        d.devAddr = hexMember<4>(e, "devAddr", "Missing or invalid devAddr: ", true);
        manager->otaaDevices.push_back(d);
        log("INFO: OTAA appEui=" + toHex(d.appEui) + " devEui=" + toHex(d.devEui) + " => netId=" + toHex(d.netId) +
            " devAddr=" + toHex(d.devAddr));
    }

    const Json* abp = jsonFind(conf, "abp");
    if (abp == nullptr || !abp->is_array()) throw LoraWanSessionManagerError("Missing abp or not an array");
    for (const Json& e : *abp) {
        DevAddr devAddr = hexMember<4>(e, "devAddr", "Missing or invalid devAddr: ", true);
        NetId netId = hexMember<3>(e, "netId", "Missing or invalid netId ", true);
        AesKey appSKey = hexMember<16>(e, "appSKey", "Missing or invalid appSKey", false);
        AesKey nwkSKey = hexMember<16>(e, "nwkSKey", "Missing or invalid nwkSKey", false);
        manager->sessions[devAddr] = newLoraWanSession(manager->region, devAddr, netId, nwkSKey, appSKey);
        uint32_t n = toUint32(devAddr);
        DevAddr reversed{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n)};
        log("INFO: ABP devAddr=0x" + toHex(reversed));
    }
    return manager;
}

LoraWanSessionRef getSession(const LoraWanSessionManager& manager, const DevAddr& devAddr) {
    auto it = manager.sessions.find(devAddr);
    return it == manager.sessions.end() ? nullptr : it->second;
}

void delSession(LoraWanSessionManager& manager, const DevAddr& devAddr) { manager.sessions.erase(devAddr); }

JoinAnswer answerJoin(LoraWanSessionManager& manager, const JoinRequest& r) {
    const OtaaDevice* device = nullptr;
    for (const OtaaDevice& d : manager.otaaDevices) {
        if (d.appEui == r.appEui && d.devEui == r.devEui) {
            device = &d;
            break;
        }
    }
    if (!device) return JoinAnswer{JoinOutcome::UNKNOWN_DEVICE, std::nullopt};

    uint8_t signedPart[19];
    signedPart[0] = r.mhdr.value;
    std::memcpy(signedPart + 1, r.appEui.data(), 8);
    std::memcpy(signedPart + 9, r.devEui.data(), 8);
    std::memcpy(signedPart + 17, r.devNonce.data(), 2);
    if (!constantTimeEqual(cmac(device->appKey, signedPart), r.mic)) return JoinAnswer{JoinOutcome::INVALID_MIC, std::nullopt};

    // Only a request signed with the device's key counts, so nobody else can use up its nonces.
    std::deque<DevNonce>& used = manager.usedDevNonces[r.devEui];
    if (std::find(used.begin(), used.end(), r.devNonce) != used.end()) return JoinAnswer{JoinOutcome::REPLAYED, std::nullopt};

    AppNonce appNonce{};
    manager.randomBytes(appNonce.data(), appNonce.size());
    LoraWanSessionRef session =
        newLoraWanSession(manager.region, device->devAddr, device->netId, device->appKey, appNonce, r.devNonce);
    JoinAccept ja = initJoinAccept(*session, device->appKey, appNonce, std::nullopt);
    Bytes bytes = serialize(ja, device->appKey);
    manager.sessions[session->devAddr] = session;
    used.push_back(r.devNonce);
    if (used.size() > kDevNonceHistory) used.pop_front();
    return JoinAnswer{JoinOutcome::ACCEPTED,
                      LoraWanPacket::lora(std::move(bytes), 14, 923200000, true, Bandwidth::BW_125,
                                          SpreadingFactor::SF_10, CodeRate::CR_4_5)};
}

std::optional<LoraWanPacket> accept(LoraWanSessionManager& manager, const JoinRequest& r) {
    return answerJoin(manager, r).joinAccept;
}

}  // namespace tavrin::lorawan
