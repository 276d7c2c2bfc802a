// Helpers shared by the message bus tests: a plain message and the handlers several tests mount.
#pragma once

#include "threadproxy/thread_channel.h"
#include "utils/errors.h"
#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace tp_test {

// An emitted message with no channel to answer on.
inline tavrin::threadproxy::ThreadMessage emit(std::string action, tavrin::utils::Json json = nullptr) {
    return tavrin::threadproxy::ThreadMessage{tavrin::threadproxy::ThreadMessageKind::EMIT, std::move(action),
                                              std::move(json), nullptr, 0};
}

inline boost::asio::awaitable<tavrin::utils::Json> echo(tavrin::utils::Json data) { co_return data; }

inline boost::asio::awaitable<tavrin::utils::Json> failing(tavrin::utils::Json) {
    throw tavrin::utils::ValueError("broken thing");
    co_return tavrin::utils::Json();
}

}  // namespace tp_test
