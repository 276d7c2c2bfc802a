// The message of the console's live packet feed (`/ws`): the report of each processed frame goes
// to every open feed connection in one envelope.
#pragma once

#include "utils/json.h"

#include <string>

namespace tavrin::web {

// {"event":{"items":[<report>]}}, compact, the report's members in their order.
std::string feedMessage(utils::Json report);

}  // namespace tavrin::web
