// Starting a coroutine whose result nobody awaits. Its failure is "raised again in the event
// loop": one line on standard error naming the thread and the error; the thread keeps running.
#pragma once

#include "utils/asio.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

namespace tavrin::utils {

// The name of the calling thread as it appears in error lines ("main", "lora", ...).
void setCurrentThreadName(std::string name);
const std::string& currentThreadName();

// The message of an error ("unknown error" for one that is no std::exception).
std::string errorText(std::exception_ptr error);

// Writes "thread <name>: unhandled error: <text>" to standard error in one write.
void reportEscapedError(std::exception_ptr error);

// `where` is an executor or an execution context (an io_context).
template <class Where, class T>
void spawnDetached(Where&& where, asio::awaitable<T> task) {
    asio::co_spawn(std::forward<Where>(where), std::move(task), [](std::exception_ptr error, auto&&...) {
        if (error) reportEscapedError(error);
    });
}

template <class Where>
void spawnDetached(Where&& where, asio::awaitable<void> task) {
    asio::co_spawn(std::forward<Where>(where), std::move(task), [](std::exception_ptr error) {
        if (error) reportEscapedError(error);
    });
}

}  // namespace tavrin::utils
