// Hex text back to bytes, the one decoder behind every reader of hex text (LoRaWAN identifiers and
// keys, downlink payloads, door-sensor keys, password salts). The readers keep their own rules on
// top: the length they require, whether other characters are skipped, their error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::utils {

// Decodes the pairs of hex digits of `text` (either case, high nibble first) in text order into
// `out`, which holds text.size() / 2 bytes (another size raises std::invalid_argument): a last
// unpaired digit is checked but not decoded. Returns the position of the first character that is not a hex digit, `out` then being left
// partly written; std::string_view::npos when every character is one.
std::size_t decodeHexDigits(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tavrin::utils
