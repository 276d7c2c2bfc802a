// JSON that comes from outside the process (the configuration file, RPC bodies, feed messages):
// parsed with a limit on nesting and errors that say where the reader stopped, and shown in log
// lines without a recursive writer, so no input can exhaust the stack. Within the limit, the JSON
// library's own recursive operations (copies, comparisons, its writer) are safe.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::utils {

// Deepest nesting of arrays and objects accepted from a client or a file: [[1]] is 2 levels deep.
// The configuration needs 4.
constexpr std::size_t kMaxClientJsonDepth = 64;

// Line and column (both from 1, the column in bytes) of the `byte`-th byte of `text` (from 1, as
// the JSON reader counts; one past the end stands just behind the last byte).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition textPosition(std::string_view text, std::size_t byte);

// A text that is not one JSON document within the nesting limit: "parse error at line <l>, column
// <c>: <reason>", where `reason` is the reader's own ("syntax error while parsing object key -
// unexpected '}'; expected string literal", "number overflow parsing '1e400'", "JSON nested deeper
// than 64 levels") and `byte` (from 1) and `at` tell where it stopped: the bracket that went too
// deep, the first character of a number out of range, or where the syntax failed.
struct JsonTextError : ValueError {
    JsonTextError(std::string reason, std::string_view text, std::size_t byte)
        : JsonTextError(std::move(reason), byte, textPosition(text, byte)) {}
    const char* kind() const noexcept override { return "JsonTextError"; }

    std::string reason;
    std::size_t byte;
    TextPosition at;

private:
    JsonTextError(std::string reason, std::size_t byte, TextPosition at)
        : ValueError("parse error at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                     ": " + reason),
          reason(std::move(reason)), byte(byte), at(at) {}
};

// Reason "JSON nested deeper than <n> levels", at the bracket that opened level n + 1.
struct JsonDepthError : JsonTextError {
    using JsonTextError::JsonTextError;
    const char* kind() const noexcept override { return "JsonDepthError"; }
};

// As parseJson (comments accepted), but every fault raises JsonTextError: text that is not JSON,
// a number out of range, and a value nested deeper than `maxDepth` (JsonDepthError, as soon as
// the reader gets there).
Json parseClientJson(std::string_view text, std::size_t maxDepth = kMaxClientJsonDepth);

// The first `limit` characters of the value's compact text (the same text as dump()), written
// without recursion and without producing more than it keeps.
std::string compactJsonPrefix(const Json& value, std::size_t limit);

}  // namespace tavrin::utils
