// The configuration file as start-up and the console read it: the whole document, parsed within
// the nesting limit, with errors that name the file and the place of the fault.
#pragma once

#include "utils/json.h"

#include <string>
#include <string_view>

namespace tavrin::config {

// The JSON document of the file at `path` (comments allowed). Fails with ValueError "cannot read
// <path>: <the system's reason>" or, from parseConfigText, "invalid JSON format at ...".
utils::Json readConfigFile(const std::string& path);

// The document in `text`, read from the file at `path`. Text that is not JSON, a number out of
// range and nesting deeper than utils::kMaxClientJsonDepth fail with ValueError "invalid JSON
// format at <path>:<line>:<column>: <the reader's reason>", the place where the reader stopped
// (the column counts bytes).
utils::Json parseConfigText(std::string_view text, const std::string& path);

}  // namespace tavrin::config
