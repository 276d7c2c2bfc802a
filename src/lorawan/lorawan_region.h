// The LoRaWAN regional plan of the configuration and the name-to-value parsing shared by every
// enumeration of the LoRaWAN and radio records.
#pragma once

#include "utils/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::lorawan {

enum class Region : uint8_t {
    AS_920_923,
    AS_923_925,
    AU_915_928,
    CN_470_510,
    CN_779_787,
    EU_433,
    EU_863_870,
    IN_865_867,
    KR_920_923,
    US_902_928,
};

// Specialised for every enumeration that has text names: `names` lists them in value order.
template <typename E>
struct EnumNames;

template <>
struct EnumNames<Region> {
    static constexpr std::array<std::string_view, 10> names{
        "AS_920_923", "AS_923_925", "AU_915_928", "CN_470_510", "CN_779_787",
        "EU_433",     "EU_863_870", "IN_865_867", "KR_920_923", "US_902_928"};
};

// The comparison form of an enumeration name: the first character unchanged, later letters
// lowered, later underscores dropped ("AS_923_925" -> "As923925").
std::string normaliseEnumName(std::string_view text);

[[noreturn]] void throwInvalidEnumValue(std::string_view text);

// The first value whose normalised name equals the normalised text; otherwise ValueError
// "Invalid enum value: <text>".
template <typename E>
E parseEnum(std::string_view text) {
    const std::string wanted = normaliseEnumName(text);
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (normaliseEnumName(names[i]) == wanted) return static_cast<E>(i);
    throwInvalidEnumValue(text);
}

// The value's name; the empty text for a value outside the list.
template <typename E>
std::string_view enumName(E value) {
    const auto& names = EnumNames<E>::names;
    auto i = static_cast<std::size_t>(value);
    return i < names.size() ? names[i] : std::string_view{};
}

}  // namespace tavrin::lorawan
