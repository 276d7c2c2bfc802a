// Small helpers shared by the LoRaWAN tests.
#pragma once

#include "support/error_text.h"
#include "lorawan/lorawan_utils.h"

#include <stdexcept>
#include <string>
#include <string_view>

inline Bytes hexBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    return lorawan_detail::decodeHexPairs(hex);
}

using testsupport::messageOf;
