// Limits that an environment variable may replace or lower: meant for tests and for trying other
// limits, never needed in service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tavrin::utils {

// The value of the environment variable `name` as a time limit (a whole number of milliseconds
// above 0), or `fallback` when it is not set; another value is ignored with one log line
// "<who>: ignoring <name>=<value> (not a whole number of milliseconds above 0)".
std::chrono::milliseconds limitFromEnvironment(const char* name, std::chrono::milliseconds fallback,
                                               std::string_view who);

// The value of the environment variable `name` as a whole number from 1 to `max`, or `fallback`
// when it is not set; another value is ignored with one log line
// "<who>: ignoring <name>=<value> (not a whole number from 1 to <max>)".
std::int64_t wholeNumberFromEnvironment(const char* name, std::int64_t fallback, std::int64_t max,
                                        std::string_view who);

}  // namespace tavrin::utils
