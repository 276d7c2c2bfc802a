/*
 * Binds the console's listener by giving startConsoleAt a callback that tries one candidate
 * address: it returns 0 when listenOn succeeds, else the Boost error's code.
 */
#include "web/console_listener.h"

#include "quillserver/http_server.h"
#include "utils/json.h"
#include "utils/log.h"
#include "web/console_address.h"

#include <boost/system/system_error.hpp>

#include <cerrno>

using tavrin::utils::Json;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

std::shared_ptr<quillserver::Listener> bindConsole(const boost::asio::any_io_executor& executor, const Json& conf) {
    std::shared_ptr<quillserver::Listener> listener;
    ConsoleStart start = startConsoleAt(conf, consoleFallbackPort(), [&](const ConsoleAddress& address) {
        try {
            listener = quillserver::listenOn(executor, address.port, address.listen);
            return 0;
        } catch (const boost::system::system_error& e) {
            // A zero code would read as success, so it becomes EINVAL.
            return e.code().value() != 0 ? e.code().value() : EINVAL;
        }
    });
    if (!start.errorLine.empty()) writeLogLine(start.errorLine);
    // The socket in listener is returned only when start reports the console bound.
    return start.bound ? listener : nullptr;
}

}  // namespace tavrin::web
