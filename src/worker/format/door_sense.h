// Door sensors: 6-byte frames scrambled with a key that depends on the spreading factor.
//
// The keys come from the configuration (`lorawan_conf.door_sense_keys`, six texts of 12 hex
// digits for SF7 to SF12) and fall back to built-in defaults. They are never logged, and no error
// message repeats them.
#pragma once

#include "utils/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::worker {

using DoorSenseKey = std::array<uint8_t, 6>;
// Index 0 is SF7, index 5 SF12.
using DoorSenseKeys = std::array<DoorSenseKey, 6>;

struct DoorSense {
    uint16_t deviceId = 0;
    uint8_t state = 0;  // 6 significant bits
    double vcc = 0;     // supply voltage in volts; infinite when the voltage field is 0
    uint8_t version = 0;
};

const DoorSenseKeys& defaultDoorSenseKeys();

// Reads `door_sense_keys` from the "lorawan_conf" object. A missing or null member, or a
// `lorawanConf` that is not an object, gives the defaults. A member that is not an array of six
// texts of exactly 12 hex digits (either case) fails with a `ValueError` that names the position
// of the bad entry but never its text.
DoorSenseKeys doorSenseKeysFromConf(const tavrin::utils::Json& lorawanConf);

// None unless the payload has exactly 6 bytes and sf is 7 to 12.
std::optional<DoorSense> parseDoorSense(int sf, std::span<const uint8_t> payload, const DoorSenseKeys& keys);

// {"deviceId":…,"state":…,"vcc":…,"version":…,"deviceType":"door_sense"}; a non-finite vcc is
// written as null.
tavrin::utils::Json doorSenseContent(const DoorSense& decoded);

// The frame log line's text after its prefix:
// " door sense freq=<Hz> sf=<sf> deviceId=<id> state=<state> vcc=<float text> version=<v>".
std::string doorSenseLogText(uint32_t freqHz, int sf, const DoorSense& decoded);

}  // namespace tavrin::worker
