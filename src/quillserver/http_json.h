// Reading members of a JSON request body, with failures turned into HttpException (status 400)
// so that a route reads each input in one call and leaves the reply to the error handler.
#pragma once

#include "utils/json.h"

#include <string>
#include <string_view>

namespace quillserver {

using tavrin::utils::Json;

// The member itself (JSON null counts as present). Raises 400/23001 "Cannot get field <key> from an
// non-object" for a value that is not an object, 400/21031 "Missing field <key>" for a missing member.
const Json& httpJsonMustGet(const Json& value, std::string_view key);
Json& httpJsonMustGet(Json& value, std::string_view key);

// As httpJsonMustGet, then 400/23001 "Field <key> is not a string" unless the member is a string.
std::string httpJsonMustGetString(const Json& value, std::string_view key);

}  // namespace quillserver
