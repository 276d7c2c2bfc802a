// Reading members of JSON objects (configuration sections, thread messages, request bodies) by
// one of the two rules the gateway uses:
//
// - Lenient (`jsonGetOr`, with `jsonFind` and `jsonMember`): a value that is no object, a missing
//   member and a member of another JSON kind all read as the default. The configuration readers
//   and the console's request readers use it.
// - Strict (`jsonGet`, with `jsonAt`): a missing member fails with KeyError "key not found:
//   <path>", a member of another kind with ValueError "Incorrect JSON kind. Wanted '<kinds>' in
//   '<path>' but got '<kind>'.". The readers of the records that cross threads use it. The path
//   is the key behind a prefix ("." unless given), built only when the read fails.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::utils {

// ---- Lenient rule

// The member `key`, or nullptr when `value` is not an object or has no such member. A member whose
// value is null is found.
const Json* jsonFind(const Json& value, std::string_view key);

// The member `key`, or a null value where `jsonFind` finds none.
const Json& jsonMember(const Json& value, std::string_view key);

// The member `key` as a T when it is of T's JSON kind; otherwise `fallback`. T is one of:
//   bool          a JSON boolean
//   std::string   a JSON string
//   std::int64_t  a JSON integer (an unsigned one above the signed range wraps, as the JSON
//                 library converts it)
template <class T>
T jsonGetOr(const Json& value, std::string_view key, T fallback);
template <>
bool jsonGetOr<bool>(const Json& value, std::string_view key, bool fallback);
template <>
std::string jsonGetOr<std::string>(const Json& value, std::string_view key, std::string fallback);
template <>
std::int64_t jsonGetOr<std::int64_t>(const Json& value, std::string_view key, std::int64_t fallback);

// ---- Strict rule

// The member `key`; KeyError "key not found: <prefix><key>" when `value` is not an object or has
// no such member.
const Json& jsonAt(const Json& value, std::string_view key, std::string_view pathPrefix = ".");

// The member `key` as `jsonAt` finds it, looked for first at `position` in the object's member
// order: a record read for every frame finds each member where its writer put it, without a
// search.
const Json& jsonAtPosition(const Json& value, std::string_view key, std::size_t position,
                           std::string_view pathPrefix = ".");

// The member `key` as a T; KeyError as `jsonAt`, ValueError when it is not of T's JSON kind. T is
// one of:
//   bool           a JSON boolean ('{JBool}')
//   std::string    a JSON string ('{JString}')
//   std::uint64_t  a JSON integer, its low 64 bits (`jsonIntegerBits`) ('{JInt}')
template <class T>
T jsonGet(const Json& value, std::string_view key, std::string_view pathPrefix = ".");
template <>
bool jsonGet<bool>(const Json& value, std::string_view key, std::string_view pathPrefix);
template <>
std::string jsonGet<std::string>(const Json& value, std::string_view key, std::string_view pathPrefix);
template <>
std::uint64_t jsonGet<std::uint64_t>(const Json& value, std::string_view key, std::string_view pathPrefix);

// The kind's name in the texts of the strict rule: "JNull", "JBool", "JInt", "JFloat",
// "JString", "JObject" or "JArray".
const char* jsonKindName(const Json& value);

// ValueError "Incorrect JSON kind. Wanted '<wanted>' in '<path>' but got '<kind of found>'.".
[[noreturn]] void raiseJsonKindError(std::string_view wanted, std::string_view path, const Json& found);

// ---- Conversions shared by both rules

// The low 64 bits of a JSON integer (two's complement for a negative one); none for anything else.
std::optional<std::uint64_t> jsonIntegerBits(const Json& value);

}  // namespace tavrin::utils
