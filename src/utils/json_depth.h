// JSON that comes from clients (RPC bodies, feed messages): parsed with a limit on nesting, and
// shown in log lines without a recursive writer, so no input can exhaust the stack.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::utils {

// Deepest nesting of arrays and objects accepted from a client: [[1]] is 2 levels deep.
constexpr std::size_t kMaxClientJsonDepth = 64;

// "JSON nested deeper than <n> levels"
TAVRIN_ERROR_KIND(JsonDepthError, ValueError);

// As parseJson (comments accepted, the same parse errors), but a value nested deeper than
// `maxDepth` raises JsonDepthError as soon as the reader gets there.
Json parseClientJson(std::string_view text, std::size_t maxDepth = kMaxClientJsonDepth);

// The first `limit` characters of the value's compact text (the same text as dump()), written
// without recursion and without producing more than it keeps.
std::string compactJsonPrefix(const Json& value, std::size_t limit);

}  // namespace tavrin::utils
