// The console's listening socket at start, bound where startConsoleAt (console_address.h) finds
// an address that can be bound.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace quillserver {
struct Listener;
}

namespace tavrin::web {

// The console's listening socket at the first candidate of startConsoleAt that can be bound: the
// configuration's address, then 127.0.0.1 at its port, then 127.0.0.1 at consoleFallbackPort().
// None when no candidate can be bound. Logs the one line of what could not be used, if any.
std::shared_ptr<quillserver::Listener> bindConsole(const boost::asio::any_io_executor& executor,
                                                   const nlohmann::ordered_json& conf);

}  // namespace tavrin::web
