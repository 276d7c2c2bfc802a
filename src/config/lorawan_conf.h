// What the worker reads of "lorawan_conf" beside the LoRaWAN sessions (which the session manager
// reads itself): the door sensors' keys. The check of the whole section is in config/checks.h.
//
// The keys come from the configuration (`lorawan_conf.door_sense_keys`, six texts of 12 hex
// digits for SF7 to SF12) and fall back to built-in defaults. They are never logged, and no error
// message repeats them.
#pragma once

#include "utils/json.h"

#include <array>
#include <cstdint>

namespace tavrin::config {

using DoorSenseKey = std::array<uint8_t, 6>;
// Index 0 is SF7, index 5 SF12.
using DoorSenseKeys = std::array<DoorSenseKey, 6>;

const DoorSenseKeys& defaultDoorSenseKeys();

// Reads `door_sense_keys` from the "lorawan_conf" object. A missing or null member, or a
// `lorawanConf` that is not an object, gives the defaults. A member that is not an array of six
// texts of exactly 12 hex digits (either case) fails with a `ValueError` that names the position
// of the bad entry but never its text.
DoorSenseKeys doorSenseKeysFromConf(const tavrin::utils::Json& lorawanConf);

}  // namespace tavrin::config
