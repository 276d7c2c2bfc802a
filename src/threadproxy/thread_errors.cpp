/*
 * Builds each messaging error: every constructor passes its fixed message text to
 * `ThreadProxyError` and stores the fields a catcher can read back.
 */
#include "threadproxy/thread_errors.h"

#include <utility>

using tavrin::utils::Json;

namespace tavrin::threadproxy {

// The base is initialised before the members, so `action_` is still whole when the message is
// built and is moved into `action` only afterwards.
ActionConflictError::ActionConflictError(std::string threadName_, std::string action_)
    : ThreadProxyError("Action " + action_ + " has already defined"),
      threadName(std::move(threadName_)),
      action(std::move(action_)) {}

HandlerIsNilError::HandlerIsNilError() : ThreadProxyError("Handler cannot be nil") {}

PollConflictError::PollConflictError(std::string threadName_)
    : ThreadProxyError("ThreadProxy is already started"), threadName(std::move(threadName_)) {}

// The same order holds here: the name is read for the message before it is moved into
// `threadName`.
NameConflictError::NameConflictError(std::string threadName_)
    : ThreadProxyError("Name " + threadName_ + " has already used"), threadName(std::move(threadName_)) {}

ReceiverNotFoundError::ReceiverNotFoundError(std::string threadName_, std::string target_, bool onMainThread)
    : ThreadProxyError((onMainThread ? "Cannot not find " : "Cannot find ") + target_),
      threadName(std::move(threadName_)),
      target(std::move(target_)) {}

ResponseError::ResponseError(std::string remoteMessage_, std::string action_)
    : ThreadProxyError("Failure response"), remoteMessage(std::move(remoteMessage_)), action(std::move(action_)) {}

// The undelivered data is kept so the sender can get it back from the error.
MessageUndeliveredError::MessageUndeliveredError(std::string action_, std::string threadName_, Json data_)
    : ThreadProxyError("Failed to send message to target"),
      action(std::move(action_)),
      threadName(std::move(threadName_)),
      data(std::move(data_)) {}

}  // namespace tavrin::threadproxy
