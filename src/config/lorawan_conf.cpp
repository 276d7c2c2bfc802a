/*
 * Turns "door_sense_keys" into six 6-byte keys, SF7 to SF12, or returns the built-in table when
 * the member is absent or null; any malformed entry throws ValueError before a result is returned.
 */
#include "config/lorawan_conf.h"

#include "utils/errors.h"
#include "utils/hex_decode.h"
#include "utils/json_read.h"

#include <string>
#include <string_view>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::decodeHexDigits;
using tavrin::utils::jsonMember;

namespace tavrin::config {

const DoorSenseKeys& defaultDoorSenseKeys() {
    // Built once, on first call; every caller shares this one table.
    static const DoorSenseKeys keys = {{
        {0x94, 0xAF, 0xF5, 0xFF, 0x23, 0xA5},  // SF7
        {0x9C, 0x92, 0xC9, 0xFF, 0x23, 0x74},  // SF8
        {0xA9, 0x44, 0x9D, 0x06, 0x41, 0x48},  // SF9
        {0x0C, 0xDB, 0x18, 0xD3, 0x7A, 0xA0},  // SF10
        {0xC3, 0x7D, 0xA3, 0xC1, 0xC4, 0xAC},  // SF11
        {0x13, 0x13, 0x53, 0xE5, 0xBF, 0xF6},  // SF12
    }};
    return keys;
}

DoorSenseKeys doorSenseKeysFromConf(const Json& lorawanConf) {
    const Json& list = jsonMember(lorawanConf, "door_sense_keys");
    if (list.is_null()) return defaultDoorSenseKeys();
    if (!list.is_array() || list.size() != 6) {
        throw ValueError("lorawan_conf.door_sense_keys must be an array of six keys (SF7 to SF12)");
    }
    DoorSenseKeys keys{};
    for (size_t k = 0; k < 6; ++k) {
        const Json& entry = list[k];
        bool ok = entry.is_string() && entry.get_ref<const std::string&>().size() == 12;
        // The length test above runs first, so only 12-digit texts reach the decoder; any result
        // other than npos counts as a failed decode.
        if (ok) ok = decodeHexDigits(entry.get_ref<const std::string&>(), keys[k]) == std::string_view::npos;
        if (!ok) {
            // For example k = 2 gives "the SF9 key"; the entry's text is never quoted.
            throw ValueError("lorawan_conf.door_sense_keys: the SF" + std::to_string(7 + k) +
                             " key is not a text of 12 hex digits");
        }
    }
    return keys;
}

}  // namespace tavrin::config
