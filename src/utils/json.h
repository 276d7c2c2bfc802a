// The JSON document model used everywhere: members keep their insertion order.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tavrin::utils {

using Json = nlohmann::ordered_json;

// Parses one JSON document; // and /* */ comments are accepted. Throws nlohmann's parse_error.
inline Json parseJson(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, true, true);
}

}  // namespace tavrin::utils
