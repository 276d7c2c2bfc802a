/*
 * Runs one thread's message loop on its own asio event loop. Each pass reads one message, system
 * channel first, and turns requests and one-way messages into handler coroutines, replies into the
 * promises `ask` waits on, and directory messages into look-ups and cache changes. When both
 * channels are empty, the loop either polls on a timer (busy) or arms the channels' wake-ups and
 * sleeps until a writer posts `wakeUp`. `getChannel` finds another thread's channel by asking the
 * main proxy's directory and caching the answer, and callers of one name queue behind the first
 * look-up.
 */
#include "threadproxy/thread_proxy.h"

#include "utils/asio.h"
#include "utils/co_spawn.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

using tavrin::utils::Json;
using tavrin::utils::Promise;
using tavrin::utils::errorText;
using tavrin::utils::reportEscapedError;
using tavrin::utils::setCurrentThreadName;

namespace tavrin::threadproxy {

namespace {

// The coroutine starts only when awaited, so the error is rethrown then and not at the call. The
// `co_return` only makes the function a coroutine and is never reached.
asio::awaitable<Json> failedWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return Json();
}

asio::awaitable<void> loopFailedWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

// Turns the loop's completion promise into the plain awaitable that `poll` hands back.
asio::awaitable<void> loopRunning(asio::awaitable<bool> done) { co_await std::move(done); }

// Lets a handler with no result answer a request with a null value.
asio::awaitable<Json> replyNull(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return Json();
}

// True only for a RequestRefusedError or a type derived from it, and false for any other failure.
bool refusedAndReported(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RequestRefusedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A place at the end of a name's queue of callers; the queue alone holds its promise.
asio::awaitable<ThreadChannel*> waitForTurn(std::deque<Promise<ThreadChannel*>>& queue) {
    // A deque keeps references to its elements valid on `emplace_back`, so the promise stays where
    // `passTurn` and `failTurns` find it.
    queue.emplace_back();
    return queue.back().wait();
}

// A handler that throws before it returns its awaitable fails like one whose awaitable fails.
asio::awaitable<Json> invokeHandler(const ThreadActionHandler& handler, Json data) {
    // Both paths then fail the same way, when the awaitable is awaited, so a request still gets
    // its failure reply.
    try {
        return handler(std::move(data));
    } catch (...) {
        return failedWith(std::current_exception());
    }
}

asio::awaitable<Json> invokeDefault(const ThreadDefaultHandler& handler, std::string action, Json data) {
    try {
        return handler(std::move(action), std::move(data));
    } catch (...) {
        return failedWith(std::current_exception());
    }
}

// Ends a counted message's time in flight when it goes: it lives in the completion handler of the
// message's handler coroutine, which goes once the coroutine has ended, or with the event loop.
class FrameInFlight {
public:
    explicit FrameInFlight(ThreadChannel* channel) : channel_(channel) {}
    // The moved-from object is emptied, so `finished` runs once however often the completion
    // handler is moved.
    FrameInFlight(FrameInFlight&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
    FrameInFlight& operator=(FrameInFlight&&) = delete;
    ~FrameInFlight() {
        if (channel_) channel_->finished();
    }

private:
    ThreadChannel* channel_;
};

template <class T>
void spawnCounted(asio::io_context& io, asio::awaitable<T> work, ThreadChannel* countedIn) {
    // The count ends when this completion handler goes. A failure that escapes the work is
    // reported here and not rethrown, so it never reaches `run`.
    asio::co_spawn(io, std::move(work), [frame = FrameInFlight(countedIn)](std::exception_ptr error, auto&&...) {
        if (error) reportEscapedError(error);
    });
}

}  // namespace

// Used for any action with no handler registered: it does nothing and answers null.
asio::awaitable<Json> defaultAction(std::string, Json) { co_return Json(); }

ThreadActionHandler nullReplying(ThreadVoidActionHandler handler) {
    // An empty handler stays empty, so that `on` refuses it with HandlerIsNilError.
    if (!handler) return {};
    return [handler = std::move(handler)](Json data) { return replyNull(handler(std::move(data))); };
}

ThreadMessage newMessage(const ThreadProxy& proxy, ThreadMessageKind kind, std::string action, Json json,
                         std::int64_t callbackId) {
    // The sender's own message channel goes with the message, so replies come back there.
    // `counted` is left for the receiving channel to set.
    return ThreadMessage{kind, std::move(action), std::move(json), proxy.msgChannel(), callbackId};
}

ThreadMessage newFailureMessage(const ThreadProxy& proxy, std::string errorText, const std::string& action,
                                std::int64_t callbackId) {
    // The error text travels in `action` and the request's action in `json`, which is the layout
    // `processEvent` reads back for REPLY_FAIL.
    return ThreadMessage{ThreadMessageKind::REPLY_FAIL, std::move(errorText), Json(action), proxy.msgChannel(),
                         callbackId};
}

ThreadMessage newSysMessage(SysMessageKind kind, ThreadChannel* channel, Json json, std::int64_t callbackId) {
    return ThreadMessage{ThreadMessageKind::SYS, toString(kind), std::move(json), channel, callbackId};
}

// ---------------------------------------------------------------------------------------------
// ThreadProxy

ThreadProxy::ThreadProxy(const ThreadToken& token)
    : name_(token.name),
      mainChannel_(token.mainChannel),
      sysChannel_(token.sysChannel),
      msgChannel_(token.msgChannel),
      defaultHandler_(defaultAction),
      io_(std::make_unique<asio::io_context>()) {
    actions_.reserve(32);
    replyFutures_.reserve(32);
    busyTimer_ = std::make_unique<asio::steady_timer>(*io_);
}

ThreadProxy::~ThreadProxy() { tearDown(); }

void ThreadProxy::tearDown() {
    // A second call finds `io_` gone and does nothing, so the main proxy's destructor and this
    // class's destructor can both call it.
    if (!io_) return;
    active_ = false;
    // No writer may post into the event loop once it is gone.
    sysChannel_->onWrite({});
    // Detaching waits for any wake-up already running, so after these lines no writer thread posts
    // to `io_`.
    msgChannel_->onWrite({});
    io_->stop();
    // Pending waiters hand their coroutine frames back to the event loop when dropped, so they go
    // first, while the loop still exists; destroying the loop then destroys every frame and
    // callback queued on it. Handlers go last: suspended handler coroutines may refer to them.
    replyFutures_.clear();
    channelFutures_.clear();
    lookUpTurns_.clear();
    loopDone_.reset();
    busyTimer_.reset();
    io_.reset();
    actions_.clear();
}

void ThreadProxy::run() {
    // The guard keeps `run` from returning while the loop sleeps with nothing queued, waiting for
    // a posted wake-up or a timer.
    auto guard = asio::make_work_guard(*io_);
    for (;;) {
        try {
            io_->run();
            return;
        } catch (...) {
            // A failure that escapes a handler is reported and the loop resumes. Because of the
            // guard, only a stop ends `run`.
            reportEscapedError(std::current_exception());
        }
    }
}

void ThreadProxy::shutdown() {
    // Only stops the event loop, which makes `run` return. `stopThreads` calls it from the main
    // thread for each child thread.
    if (io_) io_->stop();
}

void ThreadProxy::on(const std::string& action, ThreadActionHandler handler) {
    // A taken action is checked before the handler, so an empty handler for a taken action raises
    // ActionConflictError.
    if (actions_.count(action)) throw ActionConflictError(name_, action);
    if (!handler) throw HandlerIsNilError();
    // An Action holds either a handler or a prompt, and `startHandler` chooses by whether the
    // prompt is empty.
    actions_.emplace(action, Action{std::move(handler), {}});
}

void ThreadProxy::onPrompt(const std::string& action, ThreadPromptHandler handler) {
    if (actions_.count(action)) throw ActionConflictError(name_, action);
    if (!handler) throw HandlerIsNilError();
    actions_.emplace(action, Action{{}, std::move(handler)});
}

asio::awaitable<void> ThreadProxy::poll(std::chrono::milliseconds busyInterval) {
    // A second poll fails when its awaitable is awaited, not at the call.
    if (active_) return loopFailedWith(std::make_exception_ptr(PollConflictError(name_)));
    active_ = true;
    busyInterval_ = busyInterval;
    loopDone_ = std::make_unique<Promise<bool>>();
    auto done = loopDone_->wait();
    asio::io_context* io = io_.get();
    // This runs on a writer's thread and only posts `wakeUp`, which then runs on this proxy's loop
    // thread.
    auto wake = [this, io] { asio::post(*io, [this] { wakeUp(); }); };
    sysChannel_->onWrite(wake);
    // A thread whose two channels are one attaches the wake-up only once.
    if (msgChannel_ != sysChannel_) msgChannel_->onWrite(wake);
    // The first pass runs inside the `poll` call. The returned awaitable completes when a pass
    // finds the loop inactive and settles `loopDone_`.
    loopPass();
    return loopRunning(std::move(done));
}

void ThreadProxy::stop() {
    active_ = false;
    // A sleeping loop runs no pass by itself, so stop posts a wake-up whose pass sees `active_`
    // false and ends the loop. A loop on its busy timer notices at the timer's pass.
    if (sleeping_ && io_) asio::post(*io_, [this] { wakeUp(); });
}

void ThreadProxy::countInFlight(const std::string& action, std::size_t limit) {
    // Both channels count, since counted messages may arrive on either.
    sysChannel_->countInFlight(action, limit);
    if (msgChannel_ != sysChannel_) msgChannel_->countInFlight(action, limit);
}

void ThreadProxy::loopPass() {
    if (!active_) {
        if (loopDone_) loopDone_->setValue(true);
        return;
    }
    // One message is handled per pass and the next pass is posted, so other coroutines on the same
    // loop run between messages.
    bool handled = process();
    if (!handled) {
        sleep();
    } else if (active_) {
        asio::post(*io_, [this] { loopPass(); });
    } else if (loopDone_) {
        loopDone_->setValue(true);
    }
}

void ThreadProxy::sleep() {
    // In busy mode the loop polls every `busyInterval_` instead of arming the wake-ups. A wait
    // that completes with an error, as when the timer goes, does nothing.
    if (busy_) {
        busyTimer_->expires_after(busyInterval_);
        busyTimer_->async_wait([this](const boost::system::error_code& error) {
            if (error) return;
            // Still busy while every look finds work; the first empty look puts the loop to sleep.
            busy_ = sysChannel_->pending() || msgChannel_->pending();
            loopPass();
        });
        return;
    }
    sleeping_ = true;
    // Recorded only when busy mode is on, the one case in which `wakeUp` reads it.
    if (busyInterval_.count() != 0) asleepSince_ = std::chrono::steady_clock::now();
    sysChannel_->arm();
    msgChannel_->arm();
    // A write that came before the wake-ups were armed found nobody to wake: look once more.
    if (!sysChannel_->pending() && !msgChannel_->pending()) return;
    // Either a message came in just now, or a writer holds the mutex of a channel that has one.
    // The armed wake-ups may still fire; `wakeUp` ignores them while the loop is not asleep.
    sleeping_ = false;
    asio::post(*io_, [this] { loopPass(); });
}

void ThreadProxy::wakeUp() {
    // A wake-up that fires after the loop has already woken is ignored.
    if (!sleeping_) return;
    sleeping_ = false;
    // The loop counts as busy when woken soon after falling asleep. With a 10 ms interval, a wake
    // after 3 ms makes the next empty look poll on the timer, while a wake after 20 ms lets it
    // sleep again.
    busy_ = busyInterval_.count() != 0 && std::chrono::steady_clock::now() - asleepSince_ < busyInterval_;
    loopPass();
}

bool ThreadProxy::process() {
    // The system channel is read first, so look-up answers and other threads' messages go ahead of
    // the message channel.
    ThreadChannel* source = sysChannel_;
    std::optional<ThreadMessage> message = sysChannel_->tryRead();
    if (!message) {
        source = msgChannel_;
        message = msgChannel_->tryRead();
    }
    // Also returns false when another thread held a channel's mutex at this instant; `sleep`
    // catches that case.
    if (!message) return false;
    try {
        processEvent(std::move(*message), source);
    } catch (...) {
        // Raised out of the receive loop; the message is consumed and the loop goes on.
        reportEscapedError(std::current_exception());
    }
    // True even when handling threw, since the message was consumed.
    return true;
}

void ThreadProxy::processEvent(ThreadMessage message, ThreadChannel* source) {
    switch (message.kind) {
        case ThreadMessageKind::EMIT:
        case ThreadMessageKind::REQUEST:
            startHandler(std::move(message), source);
            return;
        case ThreadMessageKind::REPLY_SUCCESS: {
            // A reply whose id has no waiter, as after `ask` gave it up, is dropped.
            auto pending = replyFutures_.extract(message.callbackId);
            if (pending) pending.mapped().setValue(std::move(message.json));
            return;
        }
        case ThreadMessageKind::REPLY_FAIL: {
            auto pending = replyFutures_.extract(message.callbackId);
            if (!pending) return;
            std::string action = message.json.is_string() ? message.json.get<std::string>() : "";
            pending.mapped().setError(std::make_exception_ptr(ResponseError(std::move(message.action), action)));
            return;
        }
        case ThreadMessageKind::SYS:
            handleSys(std::move(message));
            return;
    }
    // Any other kind value is ignored.
}

void ThreadProxy::startHandler(ThreadMessage message, ThreadChannel* source) {
    // Handlers are called in place (never through a copy): a lambda coroutine's captures live in
    // the registered handler, which stays for the proxy's life.
    auto found = actions_.find(message.action);
    // A counted message is charged to the channel it came from, and that channel's count ends with
    // its handling.
    ThreadChannel* countedIn = message.counted ? source : nullptr;
    std::optional<asio::awaitable<Json>> pending;
    if (found == actions_.end()) {
        pending = invokeDefault(defaultHandler_, message.action, std::move(message.json));
    } else if (!found->second.prompt) {
        pending = invokeHandler(found->second.handler, std::move(message.json));
    } else {
        try {
            // A prompt handler may answer at once with a value or hand back an awaitable that runs
            // like any handler's.
            std::variant<Json, asio::awaitable<Json>> outcome = found->second.prompt(std::move(message.json));
            if (Json* reply = std::get_if<Json>(&outcome)) {
                const FrameInFlight handled(countedIn);
                // Only a request with a reply channel is answered. The count ends when `handled`
                // goes at the return.
                if (message.kind == ThreadMessageKind::REQUEST && message.channel) {
                    message.channel->write(newMessage(*this, ThreadMessageKind::REPLY_SUCCESS, std::move(message.action),
                                                      std::move(*reply), message.callbackId));
                }
                return;
            }
            pending = std::move(std::get<asio::awaitable<Json>>(outcome));
        } catch (...) {
            pending = failedWith(std::current_exception());
        }
    }
    asio::awaitable<Json> work = std::move(*pending);
    // A one-way message's failure is only reported, by `spawnCounted`. A request's failure is
    // first answered by `answerRequest`.
    if (message.kind == ThreadMessageKind::EMIT) {
        spawnCounted(*io_, std::move(work), countedIn);
    } else {
        spawnCounted(*io_,
                     answerRequest(std::move(work), message.channel, std::move(message.action), message.callbackId),
                     countedIn);
    }
}

asio::awaitable<void> ThreadProxy::answerRequest(asio::awaitable<Json> work, ThreadChannel* replyTo,
                                                 std::string action, std::int64_t id) {
    std::exception_ptr failure;
    Json result;
    try {
        result = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The reply goes by a blocking write, so a full bounded reply channel holds this thread
        // until it has room.
        if (replyTo) replyTo->write(newMessage(*this, ThreadMessageKind::REPLY_SUCCESS, action, std::move(result), id));
        co_return;
    }
    if (replyTo) replyTo->write(newFailureMessage(*this, errorText(failure), action, id));
    // A refusal with no one to answer is raised again like any failure.
    if (replyTo && refusedAndReported(failure)) co_return;  // the asker knows, the log has it
    std::rethrow_exception(failure);
}

void ThreadProxy::handleSys(ThreadMessage message) {
    auto kind = sysMessageKindFromText(message.action);
    // Thrown to `process`, which reports it and goes on.
    if (!kind) throw ThreadProxyError("Unknown system action " + message.action);
    switch (*kind) {
        case SysMessageKind::GET_NAME_REQ: {
            std::string target = message.json.is_string() ? message.json.get<std::string>() : "";
            ThreadChannel* found = lookUpDirectory(target);
            // An unknown name is answered with the asker's own channel, which the asker reads as
            // not found.
            if (message.channel) {
                message.channel->write(newSysMessage(SysMessageKind::GET_NAME_REP, found ? found : message.channel,
                                                     Json(target), message.callbackId));
            }
            return;
        }
        case SysMessageKind::GET_NAME_REP: {
            std::string target = message.json.is_string() ? message.json.get<std::string>() : "";
            // The request went out with this proxy's `sysChannel_`, so getting that channel back
            // means the name is unknown.
            if (message.channel != sysChannel_) {
                if (!message.channel) return;
                // Cached before the waiter resumes, so callers that come later find the name
                // without asking.
                channelCache_[target] = message.channel;
                auto pending = channelFutures_.extract(message.callbackId);
                if (pending) pending.mapped().setValue(message.channel);
            } else {
                auto pending = channelFutures_.extract(message.callbackId);
                if (pending) {
                    pending.mapped().setError(std::make_exception_ptr(ReceiverNotFoundError(name_, target, false)));
                }
            }
            return;
        }
        case SysMessageKind::DEL_NAME_REQ: {
            if (message.json.is_array()) {
                for (const Json& entry : message.json) {
                    if (entry.is_string()) channelCache_.erase(entry.get<std::string>());
                }
            }
            // Answered whatever the data held, so that the asker is never left waiting.
            if (message.channel) {
                message.channel->write(
                    newSysMessage(SysMessageKind::DEL_NAME_REP, sysChannel_, Json(name_), message.callbackId));
            }
            // Thrown only after the answer is written, so `process` reports the bad data.
            if (!message.json.is_array()) throw ThreadProxyError("DEL_NAME_REQ without an array of names");
            return;
        }
        case SysMessageKind::DEL_NAME_REP: {
            // Settled through `replyFutures_`, the same id-keyed map as `ask` replies.
            auto pending = replyFutures_.extract(message.callbackId);
            if (pending) pending.mapped().setValue(std::move(message.json));
            return;
        }
    }
}

// The base proxy keeps no directory, so a GET_NAME_REQ it receives is answered as not found.
ThreadChannel* ThreadProxy::lookUpDirectory(const std::string&) const { return nullptr; }

asio::awaitable<Json> ThreadProxy::pendReply(std::int64_t id) {
    Promise<Json> reply;
    // The map holds the promise that `processEvent` or `handleSys` settles by id; the caller gets
    // only its waiter.
    replyFutures_.emplace(id, reply);
    return reply.wait();
}

asio::awaitable<ThreadChannel*> ThreadProxy::pendLookUp(std::int64_t id) {
    Promise<ThreadChannel*> answer;
    channelFutures_.emplace(id, answer);
    return answer.wait();
}

// Each waiter, once resumed, passes the channel on to the next. If A looks up a name while B and
// then C queue, A's answer resumes B and B's resumes C. C then finds the queue empty and removes
// it, so later callers use the cache.
void ThreadProxy::passTurn(const std::string& target, ThreadChannel* channel) {
    auto turns = lookUpTurns_.find(target);
    if (turns == lookUpTurns_.end()) return;
    if (turns->second.empty()) {
        lookUpTurns_.erase(turns);
        return;
    }
    Promise<ThreadChannel*> next = std::move(turns->second.front());
    turns->second.pop_front();
    // Resumes that caller through the event loop, behind whatever the current one does next.
    next.setValue(channel);
}

void ThreadProxy::failTurns(const std::string& target, std::exception_ptr error) {
    auto turns = lookUpTurns_.extract(target);
    if (!turns) return;
    // Every waiter gets the same error, and none passes a turn, since the entry is already gone.
    for (Promise<ThreadChannel*>& waiting : turns.mapped()) waiting.setError(error);
}

ThreadChannel* ThreadProxy::cachedChannel(const std::string& target) const {
    auto cached = channelCache_.find(target);
    return cached == channelCache_.end() ? nullptr : cached->second;
}

asio::awaitable<ThreadChannel*> ThreadProxy::getChannel(std::string target) {
    auto turns = lookUpTurns_.find(target);
    if (turns != lookUpTurns_.end()) {
        // Behind the callers that asked before. Only the queue holds the promise, so a proxy that
        // is torn down drops this coroutine with it.
        asio::awaitable<ThreadChannel*> mine = waitForTurn(turns->second);
        ThreadChannel* channel = co_await std::move(mine);
        passTurn(target, channel);
        co_return channel;
    }
    auto cached = channelCache_.find(target);
    if (cached != channelCache_.end()) co_return cached->second;
    // The main proxy has no one to ask, and its cache is filled as `createToken` registers names.
    if (isMain()) throw ReceiverNotFoundError(name_, target, true);
    lookUpTurns_[target];  // callers from now on wait behind this one
    std::int64_t id = ++idCounter_;
    // Only the waiter (which does not keep the promise alive) lives in this frame, so a proxy that
    // is torn down drops this coroutine with its pending look-up.
    asio::awaitable<ThreadChannel*> answer = pendLookUp(id);
    // The waiter was registered just before this write, so the answer always finds its id.
    mainChannel_->write(newSysMessage(SysMessageKind::GET_NAME_REQ, sysChannel_, Json(target), id));
    ThreadChannel* channel = nullptr;
    std::exception_ptr failure;
    try {
        channel = co_await std::move(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Waiters queued behind this look-up fail with the same error instead of asking again.
        failTurns(target, failure);
        std::rethrow_exception(failure);
    }
    passTurn(target, channel);
    co_return channel;
}

asio::awaitable<void> ThreadProxy::send(ThreadChannel* channel, std::string action, Json data) {
    ThreadMessage message = newMessage(*this, ThreadMessageKind::EMIT, action, std::move(data), 0);
    // A refused message is left as it was, so its data can go back to the caller in the error.
    if (!channel->tryWrite(std::move(message))) {
        throw MessageUndeliveredError(std::move(action), name_, std::move(message.json));
    }
    co_return;
}

asio::awaitable<void> ThreadProxy::send(std::string target, std::string action, Json data) {
    ThreadChannel* channel = co_await getChannel(std::move(target));
    co_await send(channel, std::move(action), std::move(data));
}

asio::awaitable<Json> ThreadProxy::ask(ThreadChannel* channel, std::string action, Json data) {
    std::int64_t id = ++idCounter_;
    asio::awaitable<Json> reply = pendReply(id);
    ThreadMessage message = newMessage(*this, ThreadMessageKind::REQUEST, action, std::move(data), id);
    if (!channel->tryWrite(std::move(message))) {
        // Drops the waiter that no reply will settle.
        replyFutures_.erase(id);
        throw MessageUndeliveredError(std::move(action), name_, std::move(message.json));
    }
    Json value = co_await std::move(reply);
    co_return value;
}

asio::awaitable<Json> ThreadProxy::ask(std::string target, std::string action, Json data) {
    ThreadChannel* channel = co_await getChannel(std::move(target));
    Json value = co_await ask(channel, std::move(action), std::move(data));
    co_return value;
}

// ---------------------------------------------------------------------------------------------
// Threads and the main proxy

ThreadWrapper::~ThreadWrapper() {
    // A thread still joinable is detached, since destroying a joinable std::thread would end the
    // process.
    if (thread.joinable()) thread.detach();
}

std::shared_ptr<ThreadWrapper> newThread() { return std::make_shared<ThreadWrapper>(); }

std::shared_ptr<ThreadProxy> newThreadProxy(const ThreadToken& token) { return std::make_shared<ThreadProxy>(token); }

MainThreadProxy::MainThreadProxy(const std::string& name, ThreadChannelPair channels)
    : ThreadProxy(ThreadToken{name, channels.sysChannel.get(), channels.sysChannel.get(), channels.msgChannel.get()}) {
    // The directory owns the channel pairs and keeps them alive for the plain handles that
    // messages carry.
    directory_.emplace(name, std::move(channels));
}

MainThreadProxy::~MainThreadProxy() {
    // Threads are stopped and joined before this proxy's loop and channels go, since they may
    // still write to them.
    stopThreads();
    threads_.clear();
    tearDown();
}

std::shared_ptr<MainThreadProxy> newMainThreadProxy(const std::string& name, std::size_t capacity) {
    // Main's message channel gets the capacity, and its system channel is unbounded.
    return std::make_shared<MainThreadProxy>(name, ThreadChannelPair{newThreadChannel(capacity), newThreadChannel(0)});
}

ThreadToken MainThreadProxy::createToken(const std::string& name, std::size_t capacity) {
    if (directory_.count(name)) throw NameConflictError(name);
    ThreadChannelPair channels{newThreadChannel(capacity), newThreadChannel(0)};
    // A new thread's main channel is main's system channel, and main caches the thread's message
    // channel. Main's own sends therefore go there, while other threads get the thread's system
    // channel from the directory.
    ThreadToken token{name, sysChannel(), channels.sysChannel.get(), channels.msgChannel.get()};
    directory_.emplace(name, std::move(channels));
    channelCache_[name] = token.msgChannel;
    return token;
}

void MainThreadProxy::createThread(const std::string& name, ThreadProcedure procedure, std::size_t capacity) {
    ThreadToken token = createToken(name, capacity);
    auto wrapper = newThread();
    threads_[name] = wrapper;
    auto proxy = newThreadProxy(token);
    wrapper->proxy = proxy;
    // The proxy is shared by the wrapper and the thread, and `procedure` receives the thread's
    // reference. A failure it lets out is reported before the thread ends.
    wrapper->thread = std::thread([procedure = std::move(procedure), proxy, name]() mutable {
        setCurrentThreadName(name);
        try {
            procedure(std::move(proxy));
        } catch (...) {
            reportEscapedError(std::current_exception());
        }
    });
}

void MainThreadProxy::stopThreads() {
    // Every loop is told to stop before any thread is joined, so the threads wind down together.
    for (auto& [name, wrapper] : threads_) {
        if (wrapper->proxy) wrapper->proxy->shutdown();
    }
    for (auto& [name, wrapper] : threads_) {
        if (wrapper->thread.joinable()) wrapper->thread.join();
    }
}

ThreadChannel* MainThreadProxy::lookUpDirectory(const std::string& name) const {
    auto found = directory_.find(name);
    return found != directory_.end() ? found->second.sysChannel.get() : nullptr;
}

}  // namespace tavrin::threadproxy
