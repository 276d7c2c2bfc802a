/*
 * Reads optional numeric overrides from the environment: an unset variable gives the fallback, a
 * value that parses as a whole number in range replaces it, and anything else gives the fallback
 * after one log line naming the caller, the variable, its text and what was expected.
 */
#include "utils/env_limit.h"

#include "utils/log.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::utils {

namespace {

// The variable's text as a whole number from `min` to `max`; none when it is anything else.
std::optional<std::int64_t> wholeNumberIn(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits with at most a leading minus: "15ms" leaves characters unread,
    // " 15" and "+15" fail at the first character, and "0" fails the minimum of 1.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

void writeIgnoredLine(std::string_view who, const char* name, std::string_view text, std::string_view expected) {
    writeLogLine(std::string(who) + ": ignoring " + name + "=" + std::string(text) + " (not " + std::string(expected) +
                 ")");
}

}  // namespace

std::chrono::milliseconds limitFromEnvironment(const char* name, std::chrono::milliseconds fallback,
                                               std::string_view who) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::optional<std::int64_t> value = wholeNumberIn(raw, 1, INT64_MAX);
    if (!value) {
        writeIgnoredLine(who, name, raw, "a whole number of milliseconds above 0");
        return fallback;
    }
    return std::chrono::milliseconds(*value);
}

std::int64_t wholeNumberFromEnvironment(const char* name, std::int64_t fallback, std::int64_t max,
                                        std::string_view who) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::optional<std::int64_t> value = wholeNumberIn(raw, 1, max);
    if (!value) {
        // The expected text carries the caller's maximum, so max 8 gives "(not a whole number from
        // 1 to 8)".
        writeIgnoredLine(who, name, raw, "a whole number from 1 to " + std::to_string(max));
        return fallback;
    }
    return *value;
}

}  // namespace tavrin::utils
