/*
 * Each check runs the section's reader and throws away its result; the log callbacks it passes
 * ignore their messages, so only a thrown error reports a fault.
 */
#include "config/checks.h"

#include "config/gateway_conf.h"
#include "config/lorawan_conf.h"
#include "config/sx1301_conf.h"
#include "lorawan/lorawan_session_manager.h"

#include <string_view>

using tavrin::utils::Json;

namespace tavrin::config {

void checkSx1301Conf(const Json* section) {
    parseSx1301Conf(section, [](std::string_view) {});
    readResetPin(section);
}

void checkForwards(const Json& conf) { readForwards(conf); }

void checkLorawanConf(const Json& lorawanConf) {
    lorawan::newLoraWanSessionManager(lorawanConf, [](std::string_view) {});
    doorSenseKeysFromConf(lorawanConf);
}

}  // namespace tavrin::config
