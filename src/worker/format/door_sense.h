// Door sensors: 6-byte frames scrambled with a key that depends on the spreading factor (the keys:
// config/lorawan_conf.h).
#pragma once

#include "config/lorawan_conf.h"
#include "utils/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::worker {

struct DoorSense {
    uint16_t deviceId = 0;
    uint8_t state = 0;  // 6 significant bits
    double vcc = 0;     // supply voltage in volts; infinite when the voltage field is 0
    uint8_t version = 0;
};

// None unless the payload has exactly 6 bytes and sf is 7 to 12.
std::optional<DoorSense> parseDoorSense(int sf, std::span<const uint8_t> payload, const config::DoorSenseKeys& keys);

// {"deviceId":…,"state":…,"vcc":…,"version":…,"deviceType":"door_sense"}; a non-finite vcc is
// written as null.
tavrin::utils::Json doorSenseContent(const DoorSense& decoded);

// The frame log line's text after its prefix:
// " door sense freq=<Hz> sf=<sf> deviceId=<id> state=<state> vcc=<float text> version=<v>".
std::string doorSenseLogText(uint32_t freqHz, int sf, const DoorSense& decoded);

}  // namespace tavrin::worker
