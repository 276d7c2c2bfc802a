// Messages between threads and the channels that carry them. Threads share nothing but channels:
// each write stores its own copy of the message (texts and the whole JSON tree), each read hands
// that copy over, so a receiver may change what it got without touching the sender's value.
#pragma once

#include "utils/json.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::threadproxy {

using utils::Json;

enum class ThreadMessageKind : std::uint8_t {
    EMIT = 0,           // one-way message (`send`); no reply
    REQUEST = 1,        // expects exactly one reply with the same callbackId (`ask`)
    REPLY_SUCCESS = 2,  // the handler's result
    REPLY_FAIL = 3,     // the handler failed; `action` holds its error text
    SYS = 4,            // name directory traffic; `action` holds a SysMessageKind text
};

enum class SysMessageKind : std::uint8_t {
    GET_NAME_REQ = 0,  // ask the main thread for the channel of a thread name
    GET_NAME_REP = 1,  // its answer
    DEL_NAME_REQ = 2,  // ask a thread to drop names from its channel cache
    DEL_NAME_REP = 3,  // its answer
};

// The text of a system kind ("GET_NAME_REQ", ...); empty for any other value.
std::string toString(SysMessageKind kind);
// The kind named by a text, if any.
std::optional<SysMessageKind> sysMessageKindFromText(const std::string& text);

class ThreadChannel;

// One message. `channel` is a non-owning handle: the sender's channel for the answer, or (in a
// "GET_NAME_REP") the channel that was looked up. Channels live until the process ends.
struct ThreadMessage {
    ThreadMessageKind kind = ThreadMessageKind::EMIT;
    std::string action;
    Json json;  // never absent: null when the sender has no data
    ThreadChannel* channel = nullptr;
    std::int64_t callbackId = 0;
    // Set by the channel that took the message in when it counts the message as a frame in flight
    // (see `countInFlight`); whatever a sender puts here is overwritten by the write.
    bool counted = false;
};

// A first-in first-out queue of messages guarded by one mutex; capacity 0 means unbounded.
//
// Waking the receiver: a receiving thread that finds its channels empty attaches a wake-up
// (`onWrite`), arms it (`arm`) and sleeps; the first write after that calls the wake-up once,
// after the writer has let go of the mutex. A receiver that arms and then finds `pending()` true
// must not sleep: a write that came in between may have found the wake-up not yet armed.
//
// Frames in flight: the receiver may name one action whose messages it counts from their write
// until it reports their handling finished (`finished`), with a limit that senders look at
// (`atLimit`) before they hand over another one. The count never refuses a write; what to do at
// the limit is the sender's choice.
class ThreadChannel {
public:
    explicit ThreadChannel(std::size_t capacity = 0);
    ThreadChannel(const ThreadChannel&) = delete;
    ThreadChannel& operator=(const ThreadChannel&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Blocking write: waits for room in a full bounded channel, then appends the message.
    // The channel keeps its own copy; pass an rvalue to hand over a message built for it.
    void write(ThreadMessage message);
    // Trying write: as `write`, but returns false instead of waiting when a bounded channel is
    // full; a refused message is left as it was. Never refuses on an unbounded channel.
    bool tryWrite(ThreadMessage&& message);
    // Trying read: never waits for the mutex. Reports nothing when another thread holds the mutex
    // at this instant or when the channel is empty; otherwise removes and returns the oldest message.
    std::optional<ThreadMessage> tryRead();

    // Number of queued messages (takes the mutex).
    std::size_t size();
    // Whether messages are queued; never waits for the mutex.
    bool pending() const { return queued_.load() != 0; }

    // The receiver's wake-up; called from a writer's thread, at most once per `arm`. An empty
    // function detaches it (and waits until a wake-up that is running has returned).
    void onWrite(std::function<void()> wake);
    // The next write calls the wake-up.
    void arm() { armed_.store(true); }

    // Counts the messages whose action is `action` (EMIT or REQUEST) from their write on; `limit`
    // is what `atLimit` compares with (0: no limit). Called by the receiving thread.
    void countInFlight(const std::string& action, std::size_t limit);
    // One counted message's handling has ended.
    void finished() { inFlight_.fetch_sub(1); }
    // Counted messages written and not yet finished.
    std::size_t inFlight() const { return inFlight_.load(); }
    // Whether the counted messages in flight have reached the limit.
    bool atLimit() const {
        std::size_t limit = limit_.load();
        return limit != 0 && inFlight_.load() >= limit;
    }
    // Holds the channel's mutex as a writer does while it copies a message in; for tests and tools.
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

private:
    // Appends under the mutex; counts a frame in flight when the action is the counted one.
    void append(ThreadMessage&& message);
    // After a write, outside the mutex.
    void wakeReceiver();

    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t capacity_;
    std::deque<ThreadMessage> queue_;
    std::atomic<std::size_t> queued_{0};
    std::string countedAction_;  // guarded by mutex_
    std::atomic<std::size_t> limit_{0};
    std::atomic<std::size_t> inFlight_{0};
    std::atomic<bool> armed_{false};
    std::mutex wakeMutex_;  // guards wake_; never held together with mutex_
    std::function<void()> wake_;
};

// The reference-counted owner of one channel; the channel goes with its last reference.
using ThreadChannelWrapper = std::shared_ptr<ThreadChannel>;

// A new open channel; capacity 0 is unbounded.
ThreadChannelWrapper newThreadChannel(std::size_t capacity);

// The two channels of a thread.
struct ThreadChannelPair {
    ThreadChannelWrapper msgChannel;  // replies to its requests; messages from "main"
    ThreadChannelWrapper sysChannel;  // look-up answers; messages from every other thread
};

}  // namespace tavrin::threadproxy
