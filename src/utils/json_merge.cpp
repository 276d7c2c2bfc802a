/*
 * Merges a patch into a document by building a new object, recursing only where both sides are
 * objects.
 */
#include "utils/json_merge.h"

namespace tavrin::utils {

Json merge(const Json& base, const std::optional<Json>& patch) {
    if (!patch) return base;
    if (!base.is_object() || !patch->is_object()) return *patch;
    Json result = Json::object();
    for (const auto& [key, value] : base.items())
        if (!patch->contains(key)) result[key] = value;
    for (const auto& [key, value] : patch->items()) {
        auto it = base.find(key);
        // For example, base {"a":{"x":1}} and patch {"a":{"y":2}} give {"a":{"x":1,"y":2}}.
        result[key] = it != base.end() ? merge(*it, value) : value;
    }
    return result;
}

}  // namespace tavrin::utils
