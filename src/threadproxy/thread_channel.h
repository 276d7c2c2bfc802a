// Messages between threads and the channels that carry them. Threads share nothing but channels:
// each write stores its own copy of the message (texts and the whole JSON tree), each read hands
// that copy over, so a receiver may change what it got without touching the sender's value.
#pragma once

#include "utils/json.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
};

// A first-in first-out queue of messages guarded by one mutex; capacity 0 means unbounded.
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
    // Holds the channel's mutex as a writer does while it copies a message in; for tests and tools.
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t capacity_;
    std::deque<ThreadMessage> queue_;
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
