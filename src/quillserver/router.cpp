/*
 * Splits a path into views of its non-empty segments; the views point into the caller's text, so
 * that text must outlive them.
 */
#include "quillserver/router.h"

namespace quillserver {

std::vector<std::string_view> normalizedSplit(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // "/a//b/" gives "a" and "b".
        if (slash > start) segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

}  // namespace quillserver
