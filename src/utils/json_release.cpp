#include "utils/json_release.h"

namespace tavrin::utils {

namespace {

// Entries without arrays or objects: their destructors are inlined here, so that each costs a test
// of its kind rather than a call.
[[gnu::flatten]] void clearEntries(Json::array_t& entries) { entries.clear(); }

}  // namespace

void releaseJson(Json& value, std::size_t maxDepth) {
    if (maxDepth == 0) return;
    if (value.is_array()) {
        auto& entries = value.get_ref<Json::array_t&>();
        for (Json& entry : entries) {
            if (entry.is_structured()) releaseJson(entry, maxDepth - 1);
        }
        clearEntries(entries);
    } else if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        for (auto& member : members) {
            if (member.second.is_structured()) releaseJson(member.second, maxDepth - 1);
        }
        members.clear();
    }
}

}  // namespace tavrin::utils
