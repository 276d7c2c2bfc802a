// Letting go of the JSON values that are made and dropped for every frame. nlohmann's destructor
// takes any value apart without recursion by moving every element of every array and object onto
// a stack of its own first; for the received-packet record, whose payload array has 256 entries,
// that costs more than building the record. Such values are shallow and are emptied from the
// leaves up instead.
#pragma once

#include "utils/json.h"

#include <cstddef>

namespace tavrin::utils {

// Empties the arrays and objects of `value` down to `maxDepth` levels (whatever lies deeper is
// left to the destructor): `value` itself becomes an empty array or object; scalars stay as they
// are.
void releaseJson(Json& value, std::size_t maxDepth = 4);

}  // namespace tavrin::utils
