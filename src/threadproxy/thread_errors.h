// Errors of the inter-thread messaging layer. Every one derives from `ThreadProxyError`, which
// derives from the common `CatchableError`; the extra fields are public members.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <string>

namespace tavrin::threadproxy {

using utils::Json;

TAVRIN_ERROR_KIND(ThreadProxyError, utils::CatchableError);

// `on` for an action that already has a handler: "Action <action> has already defined".
struct ActionConflictError : ThreadProxyError {
    ActionConflictError(std::string threadName, std::string action);
    const char* kind() const noexcept override { return "ActionConflictError"; }
    std::string threadName;  // the registering thread
    std::string action;
};

// `on` with an empty handler: "Handler cannot be nil".
struct HandlerIsNilError : ThreadProxyError {
    HandlerIsNilError();
    const char* kind() const noexcept override { return "HandlerIsNilError"; }
};

// A second `poll` on a proxy: "ThreadProxy is already started".
struct PollConflictError : ThreadProxyError {
    explicit PollConflictError(std::string threadName);
    const char* kind() const noexcept override { return "PollConflictError"; }
    std::string threadName;
};

// `createToken` / `createThread` with a registered name: "Name <name> has already used".
struct NameConflictError : ThreadProxyError {
    explicit NameConflictError(std::string threadName);
    const char* kind() const noexcept override { return "NameConflictError"; }
    std::string threadName;  // the name asked for
};

// `getChannel` for an unknown name: "Cannot not find <name>" on the main thread,
// "Cannot find <name>" on any other thread.
struct ReceiverNotFoundError : ThreadProxyError {
    ReceiverNotFoundError(std::string threadName, std::string target, bool onMainThread);
    const char* kind() const noexcept override { return "ReceiverNotFoundError"; }
    std::string threadName;  // the asking thread
    std::string target;
};

// A request that its handler refuses and has reported itself (its own log line): the asker gets
// it as any failure, a ResponseError carrying this text, and it is not raised again in the
// handler's event loop. Thrown by the handler of a one-way message, nobody is told: it is raised
// again there like any other failure.
TAVRIN_ERROR_KIND(RequestRefusedError, ThreadProxyError);

// `ask` answered by a failed handler: "Failure response".
struct ResponseError : ThreadProxyError {
    ResponseError(std::string remoteMessage, std::string action);
    const char* kind() const noexcept override { return "ResponseError"; }
    std::string remoteMessage;  // the handler's error text
    std::string action;         // the request's action
};

// `send` / `ask` refused by a full bounded channel: "Failed to send message to target".
struct MessageUndeliveredError : ThreadProxyError {
    MessageUndeliveredError(std::string action, std::string threadName, Json data);
    const char* kind() const noexcept override { return "MessageUndeliveredError"; }
    std::string action;
    std::string threadName;  // the sending thread
    Json data;
};

}  // namespace tavrin::threadproxy
