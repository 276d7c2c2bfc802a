/*
 * Reads the file whole, then parses it. A system_error from reading becomes a ValueError carrying
 * the system's message, and a JSON text error becomes a ValueError naming the path, line and
 * column.
 */
#include "config/config_file.h"

#include "utils/errors.h"
#include "utils/json_depth.h"
#include "utils/read_file.h"

#include <system_error>

using tavrin::utils::Json;
using tavrin::utils::JsonTextError;
using tavrin::utils::ValueError;
using tavrin::utils::parseClientJson;
using tavrin::utils::readWholeFile;

namespace tavrin::config {

Json readConfigFile(const std::string& path) {
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::system_error& e) {
        throw ValueError("cannot read " + path + ": " + e.code().message());
    }
    return parseConfigText(text, path);
}

Json parseConfigText(std::string_view text, const std::string& path) {
    try {
        return parseClientJson(text);
    } catch (const JsonTextError& e) {
        throw ValueError("invalid JSON format at " + path + ":" + std::to_string(e.at.line) + ":" +
                         std::to_string(e.at.column) + ": " + e.reason);
    }
}

}  // namespace tavrin::config
