#include "config/config_file.h"

#include "utils/errors.h"
#include "utils/read_file.h"

#include <algorithm>
#include <exception>
#include <system_error>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::parseJson;
using tavrin::utils::readWholeFile;

namespace tavrin::config {

namespace {

// The reader's own words after its position ("syntax error while parsing object - unexpected end
// of input; expected string literal"), or its whole message when they cannot be told apart.
std::string parseErrorReason(const Json::parse_error& e) {
    const std::string what = e.what();
    const auto column = what.find("column ");
    const auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    if (colon == std::string::npos) return what;
    return what.substr(colon + 2);
}

}  // namespace

TextPosition textPosition(std::string_view text, std::size_t byte) {
    // `byte` counts from 1; past the end it points just behind the last byte.
    const std::size_t index = std::min(byte == 0 ? 0 : byte - 1, text.size());
    TextPosition at;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            lineStart = i + 1;
        }
    }
    at.column = index - lineStart + 1;
    return at;
}

Json readConfigFile(const std::string& path) {
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::system_error& e) {
        throw ValueError("cannot read " + path + ": " + e.code().message());
    }
    Json conf;
    try {
        conf = parseJson(text);
    } catch (const Json::parse_error& e) {
        TextPosition at = textPosition(text, e.byte);
        throw ValueError("invalid JSON format at " + path + ":" + std::to_string(at.line) + ":" +
                         std::to_string(at.column) + ": " + parseErrorReason(e));
    } catch (const std::exception& e) {
        throw ValueError("invalid JSON format in " + path + ": " + e.what());
    }
    return conf;
}

}  // namespace tavrin::config
