// What each section of a configuration document must pass before the thread that reads it takes
// it, for a check of a whole document before it is written (the web console's configuration
// changes). Each reads its section as that thread does, writes no log line and throws the
// reader's first error. Nothing here needs the concentrator library's structures or LoRaWAN's
// types, so a module that only checks documents names neither.
#pragma once

#include "utils/json.h"

namespace tavrin::config {

// The "SX1301_conf" object (`section` null when the member is absent) read as the LoRa thread
// reads it (parseSx1301Conf), and its reset line (readResetPin).
void checkSx1301Conf(const tavrin::utils::Json* section);

// The forwarding destinations of "gateway_conf" (`conf` is the whole document) read as the worker
// reads them (readForwards, without `leftOut`).
void checkForwards(const tavrin::utils::Json& conf);

// The "lorawan_conf" object read by the session manager and for the door sensors' keys, as the
// worker reads it. Throws the first error of either (LoraWanSessionManagerError, ValueError).
void checkLorawanConf(const tavrin::utils::Json& lorawanConf);

}  // namespace tavrin::config
