/*
 * Unscrambles a 6-byte door sensor frame with the key of its spreading factor, then renders the
 * result as JSON content and as a log-line fragment. Both renderers take the DoorSense that
 * parseDoorSense returned.
 */
#include "worker/format/door_sense.h"

#include "utils/float_text.h"

#include <cmath>

using tavrin::config::DoorSenseKey;
using tavrin::config::DoorSenseKeys;
using tavrin::utils::Json;
using tavrin::utils::floatText;

namespace tavrin::worker {

std::optional<DoorSense> parseDoorSense(int sf, std::span<const uint8_t> p, const DoorSenseKeys& keys) {
    if (p.size() != 6 || sf < 7 || sf > 12) return std::nullopt;
    const DoorSenseKey& key = keys[static_cast<size_t>(sf - 7)];
    // Byte 5 is mixed into every other byte, so s is recovered first and then XORed out of bytes
    // 0-4 along with the key.
    const uint8_t s = key[5] ^ p[5];
    uint8_t d[5];
    for (size_t i = 0; i < 5; ++i) d[i] = key[i] ^ p[i] ^ s;
    DoorSense out;
    out.deviceId = static_cast<uint16_t>(d[0] + 256 * d[1]);
    const uint16_t w = static_cast<uint16_t>(d[2] + 256 * d[3]);
    // The top 6 bits are the state and the low 10 bits the voltage field. Example: w = 0x0C80
    // gives state 3 and field 128, so vcc = 1095.68 / 128 = 8.56.
    out.state = static_cast<uint8_t>(w >> 10);
    out.vcc = 1095.68 / static_cast<double>(w & 0x3FF);
    out.version = d[4];
    return out;
}

Json doorSenseContent(const DoorSense& decoded) {
    Json content = Json::object();
    content["deviceId"] = decoded.deviceId;
    content["state"] = decoded.state;
    if (std::isfinite(decoded.vcc)) {
        content["vcc"] = decoded.vcc;
    } else {
        content["vcc"] = nullptr;
    }
    content["version"] = decoded.version;
    content["deviceType"] = "door_sense";
    return content;
}

std::string doorSenseLogText(uint32_t freqHz, int sf, const DoorSense& decoded) {
    std::string text = " door sense freq=" + std::to_string(freqHz);
    text += " sf=" + std::to_string(sf);
    text += " deviceId=" + std::to_string(decoded.deviceId);
    text += " state=" + std::to_string(decoded.state);
    text += " vcc=" + floatText(decoded.vcc);
    text += " version=" + std::to_string(decoded.version);
    return text;
}

}  // namespace tavrin::worker
