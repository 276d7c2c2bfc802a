/*
 * Builds the session manager from the configuration's region, OTAA list and ABP list, and answers
 * join requests. Configuration errors name the device and the member so the message points at the
 * bad entry, while key values are never echoed. ABP devices get their sessions at start-up. OTAA
 * devices get one only when answerJoin accepts a request: it checks the MIC, then the DevNonce
 * history, and only then creates the session and builds the join accept.
 */
#include "lorawan/lorawan_session_manager.h"

#include "quillutils/libsodium.h"
#include "utils/json_read.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;

namespace tavrin::lorawan {

// Default source of AppNonces for every manager.
void secureRandomBytes(uint8_t* out, std::size_t n) { quillutils::sodium().randombytes_buf(out, n); }

namespace {

// What an error shows of a value that was given: a text quoted, anything else as JSON, both cut.
std::string shownValue(const Json& value) {
    if (value.is_string()) return quotedForMessage(value.get_ref<const std::string&>());
    std::string text = value.dump();
    // Example: a 60-character array dump shows its first 40 characters followed by "...".
    constexpr std::size_t kShown = 40;
    return text.size() > kShown ? text.substr(0, kShown) + "..." : text;
}

// How an error names a device of a list: by its identifying member ("ABP device 26011F2E"), or by
// its place in the list ("ABP device #2") while that member cannot be read.
std::string deviceName(const char* list, const Json& element, const char* idKey, std::size_t idBytes,
                       std::size_t index) {
    // A missing id reads as empty, which fails the hex check and falls back to the position.
    std::string id = jsonGetOr<std::string>(element, idKey, {});
    if (isValidHexStr(id, idBytes)) {
        // Uppercased so the name reads the same whatever case the configuration used.
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return std::string(list) + " device " + id;
    }
    // The position counts from 1: the third element is #3.
    return std::string(list) + " device #" + std::to_string(index + 1);
}

// The member's hex text as N bytes. Otherwise the error names the device, the member and what it
// must hold, and what it holds unless it is a key ("ABP device 26011F2E: nwkSKey must be 32
// hexadecimal digits", "ABP device 26011F2E: netId must be 6 hexadecimal digits, not \"0013\"").
template <std::size_t N>
ByteArray<N> hexMember(const Json& element, const char* key, const std::string& device, bool secret) {
    const Json* value = jsonFind(element, key);
    // Only a text of exactly 2N hex digits is taken.
    if (value != nullptr && value->is_string() && isValidHexStr(value->get_ref<const std::string&>(), N)) {
        return parseHexByteArray<N>(value->get_ref<const std::string&>());
    }
    const std::string digits = std::to_string(2 * N) + " hexadecimal digits";
    // A missing member is told apart from a wrong one. For secret members the wrong value is never
    // shown.
    if (value == nullptr) throw LoraWanSessionManagerError(device + ": " + key + " is missing (" + digits + ")");
    std::string message = device + ": " + key + " must be " + digits;
    if (!secret) message += ", not " + shownValue(*value);
    throw LoraWanSessionManagerError(message);
}

// A device of a list must be an object of its members.
void checkDeviceObject(const Json& element, const std::string& device, const char* members) {
    if (!element.is_object()) {
        throw LoraWanSessionManagerError(device + " must be an object of " + members + ", not " + shownValue(element));
    }
}

}  // namespace

LoraWanSessionManagerRef newLoraWanSessionManager(const Json& conf, const LogLineFn& log) {
    auto manager = std::make_shared<LoraWanSessionManager>();

    // A missing region reads as empty text, which matches no name. parseEnum keeps the first
    // character as is, so "Eu863870" matches EU_863_870 but "eu863870" does not.
    std::string regionText = jsonGetOr<std::string>(conf, "region", {});
    try {
        manager->region = parseEnum<Region>(regionText);
    } catch (const ValueError&) {
        throw LoraWanSessionManagerError("Unknown region `" + regionText + "`");
    }

    const Json* otaa = jsonFind(conf, "otaa");
    // Both lists must be present, even if empty. Any bad device throws, so no partly built manager
    // is returned.
    if (otaa == nullptr || !otaa->is_array()) throw LoraWanSessionManagerError("Missing otaa or not an array");
    for (std::size_t i = 0; i < otaa->size(); ++i) {
        const Json& e = (*otaa)[i];
        const std::string device = deviceName("OTAA", e, "devEui", 8, i);
        checkDeviceObject(e, device, "appEui, devEui, appKey, netId and devAddr");
        OtaaDevice d;
        d.appEui = hexMember<8>(e, "appEui", device, false);
        d.devEui = hexMember<8>(e, "devEui", device, false);
        d.appKey = hexMember<16>(e, "appKey", device, true);
        d.netId = hexMember<3>(e, "netId", device, false);
        d.devAddr = hexMember<4>(e, "devAddr", device, false);
        // Duplicate entries are all kept; answerJoin uses the first whose AppEUI and DevEUI match.
        manager->otaaDevices.push_back(d);
        log("INFO: OTAA appEui=" + toHex(d.appEui) + " devEui=" + toHex(d.devEui) + " => netId=" + toHex(d.netId) +
            " devAddr=" + toHex(d.devAddr));
    }

    const Json* abp = jsonFind(conf, "abp");
    if (abp == nullptr || !abp->is_array()) throw LoraWanSessionManagerError("Missing abp or not an array");
    for (std::size_t i = 0; i < abp->size(); ++i) {
        const Json& e = (*abp)[i];
        const std::string device = deviceName("ABP", e, "devAddr", 4, i);
        checkDeviceObject(e, device, "devAddr, netId, appSKey and nwkSKey");
        DevAddr devAddr = hexMember<4>(e, "devAddr", device, false);
        NetId netId = hexMember<3>(e, "netId", device, false);
        AesKey appSKey = hexMember<16>(e, "appSKey", device, true);
        AesKey nwkSKey = hexMember<16>(e, "nwkSKey", device, true);
        // A later ABP entry with the same address replaces the earlier session.
        manager->sessions[devAddr] = newLoraWanSession(manager->region, devAddr, netId, nwkSKey, appSKey);
        // toUint32 reads the address little-endian and the log writes it most significant byte
        // first: stored bytes 2E 1F 01 26 log as 0x26011F2E.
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

// Erasing an absent address does nothing. Holders of a LoraWanSessionRef keep that session alive
// after removal.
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

    // The join request MIC covers MHDR (1 byte), AppEUI (8), DevEUI (8) and DevNonce (2), 19 bytes
    // in that order.
    uint8_t signedPart[19];
    signedPart[0] = r.mhdr.value;
    std::memcpy(signedPart + 1, r.appEui.data(), 8);
    std::memcpy(signedPart + 9, r.devEui.data(), 8);
    std::memcpy(signedPart + 17, r.devNonce.data(), 2);
    if (!constantTimeEqual(cmac(device->appKey, signedPart), r.mic)) return JoinAnswer{JoinOutcome::INVALID_MIC, std::nullopt};

    // Only a request signed with the device's key counts, so nobody else can use up its nonces.
    std::deque<DevNonce>& used = manager.usedDevNonces[r.devEui];
    // History is keyed by DevEUI and created empty on the device's first signed request. A nonce
    // among the last kDevNonceHistory accepted ones is a replay.
    if (std::find(used.begin(), used.end(), r.devNonce) != used.end()) return JoinAnswer{JoinOutcome::REPLAYED, std::nullopt};

    AppNonce appNonce{};
    // The AppNonce comes from randomBytes, which tests may replace to fix its value.
    manager.randomBytes(appNonce.data(), appNonce.size());
    LoraWanSessionRef session =
        newLoraWanSession(manager.region, device->devAddr, device->netId, device->appKey, appNonce, r.devNonce);
    JoinAccept ja = initJoinAccept(*session, device->appKey, appNonce, std::nullopt);
    // Encoded before the session table and history change, so a failure here leaves the old
    // session and nonces in place.
    Bytes bytes = serialize(ja, device->appKey);
    // Replaces any session under the same address, so a rejoin starts with fresh counters at zero.
    manager.sessions[session->devAddr] = session;
    used.push_back(r.devNonce);
    // Once the history exceeds kDevNonceHistory, the oldest nonce is dropped.
    if (used.size() > kDevNonceHistory) used.pop_front();
    return JoinAnswer{JoinOutcome::ACCEPTED,
                      LoraWanPacket::lora(std::move(bytes), 14, 923200000, true, Bandwidth::BW_125,
                                          SpreadingFactor::SF_10, CodeRate::CR_4_5)};
}

std::optional<LoraWanPacket> accept(LoraWanSessionManager& manager, const JoinRequest& r) {
    // Only the packet is returned: a replay, a wrong MIC and an unknown device all give none here.
    return answerJoin(manager, r).joinAccept;
}

}  // namespace tavrin::lorawan
