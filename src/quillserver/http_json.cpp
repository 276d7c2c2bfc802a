/*
 * Reads required members of a JSON request body, raising HttpException with status 400 for a
 * non-object, a missing member or, in the string reader, a non-string member.
 */
#include "quillserver/http_json.h"

#include "quillserver/http_error.h"
#include "utils/json_read.h"

using tavrin::utils::Json;
using tavrin::utils::jsonFind;

namespace quillserver {

const Json& httpJsonMustGet(const Json& value, std::string_view key) {
    if (!value.is_object()) {
        raiseHttpException(400, HttpErrorCode::InvalidFormat,
                           "Cannot get field " + std::string(key) + " from an non-object");
    }
    const Json* member = jsonFind(value, key);
    if (member == nullptr) raiseHttpException(400, HttpErrorCode::MissingField, "Missing field " + std::string(key));
    return *member;
}

Json& httpJsonMustGet(Json& value, std::string_view key) {
    // Reuses the const lookup and casts constness away, which is valid because the caller's value
    // is itself non-const.
    return const_cast<Json&>(httpJsonMustGet(static_cast<const Json&>(value), key));
}

std::string httpJsonMustGetString(const Json& value, std::string_view key) {
    const Json& member = httpJsonMustGet(value, key);
    if (!member.is_string()) {
        raiseHttpException(400, HttpErrorCode::InvalidFormat, "Field " + std::string(key) + " is not a string");
    }
    return member.get<std::string>();
}

}  // namespace quillserver
