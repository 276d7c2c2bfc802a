// The radio configuration pushed into the concentrator library before each start.
#pragma once

#include "config/sx1301_conf.h"

namespace tavrin::sx1301 {

// Pushes the record into the concentrator library (through `loragw()`): board, LBT when enabled,
// RF chains 0-1, IF chains 0-9, TX gain table. Stops at the first call the library refuses and
// throws Sx1301ConfError naming it; calls that succeeded before are not undone. Logs nothing.
void apply(const config::Sx1301Conf& conf);

}  // namespace tavrin::sx1301
