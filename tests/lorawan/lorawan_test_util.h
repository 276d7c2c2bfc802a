// Small helpers shared by the LoRaWAN tests.
#pragma once

#include "lorawan/lorawan_utils.h"

#include <stdexcept>
#include <string>
#include <string_view>

inline Bytes hexBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    return lorawan_detail::decodeHexPairs(hex);
}

// Runs `f`, expecting an exception of type E with exactly `message`.
template <typename E, typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}
