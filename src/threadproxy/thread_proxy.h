// The per-thread endpoint of the message bus. Every thread owns exactly one `ThreadProxy` (the main
// thread a `MainThreadProxy`, which also keeps the registry of threads) and one event loop
// (`io()`), which it runs with `run()`. Only the owning thread calls into its proxy; the proxy
// holds no lock, and the only objects shared with other threads are the channels.
//
// Typical thread procedure:
//
//     void fooMain(std::shared_ptr<ThreadProxy> proxy) {
//         proxy->on("ping", pingHandler);                      // any time
//         spawnDetached(proxy->io(), proxy->poll());
//         spawnDetached(proxy->io(), fooMainAsync(*proxy));    // e.g. co_await proxy.ask("main", "conf")
//         proxy->run();                                        // for ever
//     }
//
// Lifetime: the proxy owns its event loop, so everything queued on that loop (timers, coroutines,
// handlers) goes before the proxy does. Coroutines on the thread may therefore hold the proxy by
// reference (`ThreadProxy&`); holding a `shared_ptr` to it inside a suspended coroutine makes a
// cycle that is only broken when the proxy is torn down explicitly (tests do this).
#pragma once

#include "threadproxy/thread_channel.h"
#include "threadproxy/thread_errors.h"
#include "utils/asio.h"
#include "utils/json.h"
#include "utils/promise.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace tavrin::threadproxy {

// Handler of one action: takes the message's data (null when the sender gave none) and returns
// the reply. Returning null (`co_return Json();`) is a reply without a value.
//
// A handler stays registered for the proxy's whole life and is always called in place, so a
// lambda's captures outlive the coroutines it starts. Still prefer a plain lambda that calls a
// coroutine function with parameters: `[state](Json d) { return handleFoo(state, std::move(d)); }`.
using ThreadActionHandler = std::function<asio::awaitable<Json>(Json)>;
// The same for handlers that give no value; the reply is JSON null.
using ThreadVoidActionHandler = std::function<asio::awaitable<void>(Json)>;
// The handler of an action that is mostly done at once: it returns the reply when it has it, or the
// awaitable that gives the reply when it has to wait, which then runs like any handler's. A message
// done at once costs no coroutine.
using ThreadPromptHandler = std::function<std::variant<Json, asio::awaitable<Json>>(Json)>;
// Handler for actions that have none: (action, data). Always `defaultAction`.
using ThreadDefaultHandler = std::function<asio::awaitable<Json>(std::string, Json)>;

// Wraps a handler that gives no value into one that replies null; an empty handler stays empty.
ThreadActionHandler nullReplying(ThreadVoidActionHandler handler);

// Ignores both arguments and completes at once with null: an EMIT is dropped, a REQUEST is
// answered with null.
asio::awaitable<Json> defaultAction(std::string action, Json data);

// What a new thread's proxy is built from.
struct ThreadToken {
    std::string name;
    ThreadChannel* mainChannel = nullptr;  // the main thread's system channel
    ThreadChannel* sysChannel = nullptr;   // the new thread's system channel
    ThreadChannel* msgChannel = nullptr;   // the new thread's message channel
};

class ThreadProxy;
class MainThreadProxy;

// A thread procedure: receives the thread's proxy and (in production) never returns.
using ThreadProcedure = std::function<void(std::shared_ptr<ThreadProxy>)>;

class ThreadProxy {
public:
    // Built by `newThreadProxy`; use that. Public for `std::make_shared`.
    explicit ThreadProxy(const ThreadToken& token);
    virtual ~ThreadProxy();
    ThreadProxy(const ThreadProxy&) = delete;
    ThreadProxy& operator=(const ThreadProxy&) = delete;

    const std::string& name() const { return name_; }
    ThreadChannel* mainChannel() const { return mainChannel_; }
    ThreadChannel* sysChannel() const { return sysChannel_; }
    ThreadChannel* msgChannel() const { return msgChannel_; }
    // True on the main proxy (its main channel is its own system channel).
    bool isMain() const { return mainChannel_ == sysChannel_; }
    // True while the receive loop runs.
    bool active() const { return active_; }
    // The last id given out to a request or a name look-up (0 before the first).
    std::int64_t idCounter() const { return idCounter_; }
    // Whether the channel cache knows a thread name.
    bool cached(const std::string& target) const { return channelCache_.count(target) != 0; }
    // The channel of a thread name once the cache knows it, else null. A caller that must not wait
    // writes there at once, and awaits `getChannel` only while it is null.
    ThreadChannel* cachedChannel(const std::string& target) const;
    // Whether a look-up of the name runs, or its callers still go on one by one: a `getChannel`
    // call now queues behind them. Without one, a call for a name the cache lacks starts the
    // look-up, and it is the first to learn how it ended (see `getChannel`).
    bool lookingUp(const std::string& target) const { return lookUpTurns_.count(target) != 0; }

    // This thread's event loop.
    asio::io_context& io() { return *io_; }
    asio::any_io_executor executor() { return io_->get_executor(); }

    // Runs the event loop until `shutdown` (which production never calls). An error that escapes
    // a callback is reported as one line on standard error and the loop goes on.
    void run();
    // Thread-safe: makes `run` return as soon as it can (also when called before `run`). For tests
    // and tools; no part of the gateway stops a thread.
    void shutdown();

    // Registers the handler of an action. Throws ActionConflictError when the action is taken
    // (checked first), HandlerIsNilError when the handler is empty.
    void on(const std::string& action, ThreadActionHandler handler);
    // A handler that gives no value (`asio::awaitable<void>`); its reply is JSON null.
    template <class F>
        requires(!std::is_convertible_v<F, ThreadActionHandler> &&
                 std::is_invocable_r_v<asio::awaitable<void>, F&, Json>)
    void on(const std::string& action, F handler) {
        on(action, nullReplying(ThreadVoidActionHandler(std::move(handler))));
    }
    // The same for a handler that is mostly done at once. Its failure, thrown or given by its
    // awaitable, is that of any handler.
    void onPrompt(const std::string& action, ThreadPromptHandler handler);

    // Starts the receive loop: one message per pass, system channel first; after a handled message
    // the next pass is queued behind the work already queued (`asio::post`). When both channels
    // are empty the loop sleeps until a message is written into one of them: the write wakes it
    // through this event loop, and an idle thread makes no periodic wake-ups.
    //
    // A busy receiver is not woken for every message: a loop that is woken again less than
    // `busyInterval` after it went to sleep looks at its channels every `busyInterval` instead
    // (writers then pay nothing to wake it), until a look finds them empty and it sleeps again.
    // Zero (the default): always sleep until woken. Under load a message then waits at most
    // `busyInterval`, and the thread wakes at most once per interval. A channel whose mutex a
    // writer holds at the instant of a pass is looked at again at once, behind the work already
    // queued.
    //
    // The first pass runs inside this call. The returned awaitable stays pending while the loop
    // runs (spawn it with `spawnDetached` and forget it); on a proxy whose loop already runs it
    // fails with PollConflictError and the running loop goes on.
    asio::awaitable<void> poll(std::chrono::milliseconds busyInterval = std::chrono::milliseconds(0));
    // Clears `active`: the loop ends at its next pass (a sleeping loop is woken for it) and its
    // awaitable completes. Own thread only; no part of the gateway calls it.
    void stop();

    // Counts the messages of `action` written into this thread's channels as frames in flight,
    // from their write until their handler has ended (whether it succeeded or failed); senders
    // look at the count through `ThreadChannel::atLimit` before they hand over another frame.
    // `limit` 0 counts without a limit.
    void countInFlight(const std::string& action, std::size_t limit);

    // The channel to write to for a thread name. Main proxy: from its cache, else fails at once
    // with ReceiverNotFoundError "Cannot not find <name>". Other proxies: from the cache, else
    // after one "GET_NAME_REQ" exchange with "main" (the answer fills the cache), failing with
    // ReceiverNotFoundError "Cannot find <name>" for an unknown name.
    //
    // One exchange per name: callers that come while it runs wait for it, and callers get the
    // channel in the order they asked for it, each resumed only after the one before it has
    // gone on (a caller that writes at once after this call has written before the next one
    // resumes). A caller that comes once the answer is in, while earlier callers still wait for
    // their turn, queues behind them rather than taking the cache. So messages to one thread
    // leave in the order their senders called, from the first on. A failed look-up fails every
    // caller that waited for it; the next caller looks the name up anew. The caller that started
    // the look-up goes on (or fails) before any of the others, before the next message is handled.
    asio::awaitable<ThreadChannel*> getChannel(std::string target);

    // One-way message; completes once the EMIT is in the target's channel. Fails with
    // ReceiverNotFoundError (by name) or MessageUndeliveredError (full bounded channel).
    asio::awaitable<void> send(std::string target, std::string action, Json data = nullptr);
    asio::awaitable<void> send(ThreadChannel* channel, std::string action, Json data = nullptr);

    // Request and reply; completes with the handler's result (null when it gave none). Fails with
    // ResponseError "Failure response" when the handler failed, or as `send` does. No time-out.
    asio::awaitable<Json> ask(std::string target, std::string action, Json data = nullptr);
    asio::awaitable<Json> ask(ThreadChannel* channel, std::string action, Json data = nullptr);

protected:
    // The system channel of a registered thread, or null; only the main proxy has a directory.
    virtual ThreadChannel* lookUpDirectory(const std::string& name) const;
    // Stops the loop and drops everything queued on the event loop (handlers, pending replies and
    // look-ups, coroutines) while the channels still exist. Idempotent.
    void tearDown();

    std::unordered_map<std::string, ThreadChannel*> channelCache_;

private:
    void loopPass();
    // After an empty pass: a look on the timer while busy, else sleep until a write wakes the loop
    // (unless a message is already waiting).
    void sleep();
    void wakeUp();
    bool process();
    void processEvent(ThreadMessage message, ThreadChannel* source);
    void startHandler(ThreadMessage message, ThreadChannel* source);
    void handleSys(ThreadMessage message);
    asio::awaitable<Json> pendReply(std::int64_t id);
    asio::awaitable<ThreadChannel*> pendLookUp(std::int64_t id);
    // Hands the channel to the next caller waiting for a name, or ends the name's queue.
    void passTurn(const std::string& target, ThreadChannel* channel);
    // Fails every caller waiting for a name and ends its queue.
    void failTurns(const std::string& target, std::exception_ptr error);
    asio::awaitable<void> answerRequest(asio::awaitable<Json> work, ThreadChannel* replyTo, std::string action,
                                        std::int64_t id);

    bool active_ = false;
    std::string name_;
    ThreadChannel* mainChannel_;
    ThreadChannel* sysChannel_;
    ThreadChannel* msgChannel_;
    struct Action {
        ThreadActionHandler handler;
        ThreadPromptHandler prompt;  // instead of `handler` when set
    };
    std::unordered_map<std::string, Action> actions_;
    ThreadDefaultHandler defaultHandler_;
    std::int64_t idCounter_ = 0;
    std::unordered_map<std::int64_t, utils::Promise<Json>> replyFutures_;
    std::unordered_map<std::int64_t, utils::Promise<ThreadChannel*>> channelFutures_;
    // Names whose look-up runs, or whose callers still go on one by one: the callers waiting
    // behind the one that looks the name up, in the order they asked.
    std::unordered_map<std::string, std::deque<utils::Promise<ThreadChannel*>>> lookUpTurns_;
    std::chrono::milliseconds busyInterval_{0};
    bool sleeping_ = false;  // the loop waits for a write to wake it
    bool busy_ = false;      // messages come faster than busyInterval_: look on the timer
    std::chrono::steady_clock::time_point asleepSince_;
    std::unique_ptr<utils::Promise<bool>> loopDone_;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::steady_timer> busyTimer_;
};

// The reference-counted owner of a started thread. Dropping it never joins the thread.
struct ThreadWrapper {
    std::thread thread;
    std::shared_ptr<ThreadProxy> proxy;  // the thread's argument
    ~ThreadWrapper();
};

// An empty thread record.
std::shared_ptr<ThreadWrapper> newThread();

class MainThreadProxy : public ThreadProxy {
public:
    // Built by `newMainThreadProxy`; use that. Public for `std::make_shared`.
    MainThreadProxy(const std::string& name, ThreadChannelPair channels);
    // Stops and joins every created thread (see `stopThreads`).
    ~MainThreadProxy() override;

    // Reserves a name and makes the new thread's channels (message channel with `capacity`,
    // system channel unbounded); registers them in the directory and the cache. Throws
    // NameConflictError when the name is taken ("main" included); nothing changes then.
    ThreadToken createToken(const std::string& name, std::size_t capacity);
    // Registers a thread and starts it running `procedure` with its new proxy; the new thread's
    // name for error lines is `name`. Main thread only, before its event loop runs.
    void createThread(const std::string& name, ThreadProcedure procedure, std::size_t capacity = 0);

    const std::map<std::string, ThreadChannelPair>& directory() const { return directory_; }
    const std::map<std::string, std::shared_ptr<ThreadWrapper>>& threads() const { return threads_; }

    // For tests and tools: shuts down every created thread's event loop and joins the threads.
    void stopThreads();

protected:
    ThreadChannel* lookUpDirectory(const std::string& name) const override;

private:
    std::map<std::string, ThreadChannelPair> directory_;
    std::map<std::string, std::shared_ptr<ThreadWrapper>> threads_;
};

// The main thread's proxy: message channel with `capacity`, system channel unbounded and also its
// main channel; registered under `name` in its own directory (not in its cache).
std::shared_ptr<MainThreadProxy> newMainThreadProxy(const std::string& name, std::size_t capacity);
// A thread's proxy from its token; `createThread` uses it.
std::shared_ptr<ThreadProxy> newThreadProxy(const ThreadToken& token);

// Message builders; `channel` is the proxy's message channel, `json` null when no value is given.
ThreadMessage newMessage(const ThreadProxy& proxy, ThreadMessageKind kind, std::string action, Json json,
                         std::int64_t callbackId);
// A REPLY_FAIL: `action` the error text, `json` the request's action as a JSON string.
ThreadMessage newFailureMessage(const ThreadProxy& proxy, std::string errorText, const std::string& action,
                                std::int64_t callbackId);
ThreadMessage newSysMessage(SysMessageKind kind, ThreadChannel* channel, Json json, std::int64_t callbackId);

}  // namespace tavrin::threadproxy
