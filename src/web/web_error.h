// The base of the errors of the console's work outside the process: the configuration file
// (config_file.h) and the service manager's commands (service_control.h).
#pragma once

#include "utils/errors.h"

namespace tavrin::web {

// Base error of this module; never raised itself.
TAVRIN_ERROR_KIND(TavrinError, tavrin::utils::CatchableError);

}  // namespace tavrin::web
