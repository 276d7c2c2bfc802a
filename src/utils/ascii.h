// ASCII case folding, for the names compared without regard to case: HTTP header names and
// values, URL schemes, command-line words, enumeration names. Bytes outside A-Z / a-z stay as
// they are.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::utils {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with A-Z lowered.
std::string asciiLowered(std::string_view text);

// Whether the texts are equal when A-Z are lowered.
bool asciiIEquals(std::string_view a, std::string_view b);

}  // namespace tavrin::utils
