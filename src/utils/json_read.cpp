/*
 * Looks up members of JSON objects at three strictnesses: jsonFind and jsonMember give nothing or
 * null for a missing member or a non-object, jsonGetOr falls back on a missing member or one of
 * another kind, and jsonAt and jsonGet throw KeyError or ValueError whose text names the path
 * built from the caller's prefix and the key.
 */
#include "utils/json_read.h"

namespace tavrin::utils {

namespace {

[[noreturn]] void raiseKeyNotFound(std::string_view pathPrefix, std::string_view key) {
    std::string path = "key not found: ";
    path += pathPrefix;
    path += key;
    throw KeyError(path);
}

std::string pathOf(std::string_view pathPrefix, std::string_view key) {
    std::string path(pathPrefix);
    path += key;
    return path;
}

}  // namespace

const Json* jsonFind(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    // The pointer points into value itself, not at a copy.
    return it == value.end() ? nullptr : &*it;
}

const Json& jsonMember(const Json& value, std::string_view key) {
    // One shared null value stands for every missing member, so the reference returned for a
    // missing member never dangles.
    static const Json none;
    const Json* member = jsonFind(value, key);
    return member != nullptr ? *member : none;
}

template <>
bool jsonGetOr<bool>(const Json& value, std::string_view key, bool fallback) {
    const Json* member = jsonFind(value, key);
    // A member of another kind, such as the string "true", gives the fallback just as a missing
    // one does.
    return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

template <>
std::string jsonGetOr<std::string>(const Json& value, std::string_view key, std::string fallback) {
    const Json* member = jsonFind(value, key);
    return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

template <>
std::int64_t jsonGetOr<std::int64_t>(const Json& value, std::string_view key, std::int64_t fallback) {
    const Json* member = jsonFind(value, key);
    return member != nullptr && member->is_number_integer() ? member->get<std::int64_t>() : fallback;
}

const Json& jsonAt(const Json& value, std::string_view key, std::string_view pathPrefix) {
    const Json* member = jsonFind(value, key);
    // The prefix is joined to the key as written, so it must carry its own separator.
    if (member == nullptr) raiseKeyNotFound(pathPrefix, key);
    return *member;
}

const Json& jsonAtPosition(const Json& value, std::string_view key, std::size_t position, std::string_view pathPrefix) {
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        // Ordered objects keep their members in a vector, so the member at position is reached
        // directly; when its key differs (members a, b, c, position 1, key "c"), the lookup falls
        // back to a search by key.
        if (position < members.size()) {
            const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(position));
            if (member.first == key) return member.second;
        }
    }
    return jsonAt(value, key, pathPrefix);
}

template <>
bool jsonGet<bool>(const Json& value, std::string_view key, std::string_view pathPrefix) {
    const Json& member = jsonAt(value, key, pathPrefix);
    if (!member.is_boolean()) raiseJsonKindError("{JBool}", pathOf(pathPrefix, key), member);
    return member.get<bool>();
}

template <>
std::string jsonGet<std::string>(const Json& value, std::string_view key, std::string_view pathPrefix) {
    const Json& member = jsonAt(value, key, pathPrefix);
    if (!member.is_string()) raiseJsonKindError("{JString}", pathOf(pathPrefix, key), member);
    return member.get<std::string>();
}

template <>
std::uint64_t jsonGet<std::uint64_t>(const Json& value, std::string_view key, std::string_view pathPrefix) {
    const Json& member = jsonAt(value, key, pathPrefix);
    // Signed integers are taken by their bits, so -1 gives 18446744073709551615; a float such as
    // 1.0 is rejected.
    std::optional<std::uint64_t> bits = jsonIntegerBits(member);
    if (!bits) raiseJsonKindError("{JInt}", pathOf(pathPrefix, key), member);
    return *bits;
}

const char* jsonKindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return "JBool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "JInt";
        case Json::value_t::number_float: return "JFloat";
        case Json::value_t::string: return "JString";
        case Json::value_t::object: return "JObject";
        case Json::value_t::array: return "JArray";
        // Null and any type not named above, such as binary, are reported as JNull.
        default: return "JNull";
    }
}

void raiseJsonKindError(std::string_view wanted, std::string_view path, const Json& found) {
    std::string text = "Incorrect JSON kind. Wanted '";
    text += wanted;
    text += "' in '";
    text += path;
    text += "' but got '";
    text += jsonKindName(found);
    text += "'.";
    // For wanted "{JInt}", path "a.b" and a string found, the text reads: Incorrect JSON kind.
    // Wanted '{JInt}' in 'a.b' but got 'JString'.
    throw ValueError(text);
}

std::optional<std::uint64_t> jsonIntegerBits(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace tavrin::utils
