// Reading what a test caught as text: counting a piece of text, splitting lines.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// How often `needle` occurs in `text` (occurrences may overlap: "\nA\n" is found twice in
// "\nA\nA\n").
inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    if (needle.empty()) return 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The lines of `text`, without their newlines.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
