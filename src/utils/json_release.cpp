#include "utils/json_release.h"

namespace tavrin::utils {

void releaseJson(Json& value, std::size_t maxDepth) {
    if (maxDepth == 0) return;
    if (value.is_array()) {
        auto& entries = value.get_ref<Json::array_t&>();
        for (Json& entry : entries) {
            if (entry.is_structured()) releaseJson(entry, maxDepth - 1);
        }
        entries.clear();
    } else if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        for (auto& member : members) {
            if (member.second.is_structured()) releaseJson(member.second, maxDepth - 1);
        }
        members.clear();
    }
}

}  // namespace tavrin::utils
