#include "utils/env_limit.h"

#include "utils/log.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace tavrin::utils {

std::chrono::milliseconds limitFromEnvironment(const char* name, std::chrono::milliseconds fallback,
                                               std::string_view who) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::string_view text(raw);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
        writeLogLine(std::string(who) + ": ignoring " + name + "=" + std::string(text) +
                     " (not a whole number of milliseconds above 0)");
        return fallback;
    }
    return std::chrono::milliseconds(value);
}

}  // namespace tavrin::utils
