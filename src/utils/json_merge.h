// Recursive merge of a JSON patch into a JSON document, as the configuration rewrite uses it.
#pragma once

#include "utils/json.h"

#include <optional>

namespace tavrin::utils {

// No patch: a copy of base. Base or patch not an object: a copy of patch. Two objects: a new
// object with first the members of base that the patch does not name (base's order), then every
// member of the patch (patch's order), merged recursively with base's member of the same key.
// A null in the patch stores null; an array in the patch replaces the whole array. Neither input
// is changed.
Json merge(const Json& base, const std::optional<Json>& patch);

}  // namespace tavrin::utils
