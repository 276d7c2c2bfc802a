#include "threadproxy/thread_channel.h"

#include <utility>

namespace tavrin::threadproxy {

std::string toString(SysMessageKind kind) {
    switch (kind) {
        case SysMessageKind::GET_NAME_REQ: return "GET_NAME_REQ";
        case SysMessageKind::GET_NAME_REP: return "GET_NAME_REP";
        case SysMessageKind::DEL_NAME_REQ: return "DEL_NAME_REQ";
        case SysMessageKind::DEL_NAME_REP: return "DEL_NAME_REP";
    }
    return "";
}

std::optional<SysMessageKind> sysMessageKindFromText(const std::string& text) {
    for (auto kind : {SysMessageKind::GET_NAME_REQ, SysMessageKind::GET_NAME_REP, SysMessageKind::DEL_NAME_REQ,
                      SysMessageKind::DEL_NAME_REP}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

ThreadChannel::ThreadChannel(std::size_t capacity) : capacity_(capacity) {}

// The message parameter is already the channel's own copy (made by the caller's argument passing,
// or moved in when the caller built it for the channel); only the hand-over happens under the mutex.
void ThreadChannel::write(ThreadMessage message) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (capacity_ != 0) room_.wait(lock, [this] { return queue_.size() < capacity_; });
        append(std::move(message));
    }
    wakeReceiver();
}

bool ThreadChannel::tryWrite(ThreadMessage&& message) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (capacity_ != 0 && queue_.size() >= capacity_) return false;
        append(std::move(message));
    }
    wakeReceiver();
    return true;
}

void ThreadChannel::append(ThreadMessage&& message) {
    message.counted = !countedAction_.empty() && message.action == countedAction_ &&
                      (message.kind == ThreadMessageKind::EMIT || message.kind == ThreadMessageKind::REQUEST);
    if (message.counted) inFlight_.fetch_add(1);
    queue_.push_back(std::move(message));
    queued_.fetch_add(1);
}

// The queued count went up before this; a receiver that armed after that increment sees it in
// `pending()`, one that armed before it is woken here (both are sequentially consistent).
void ThreadChannel::wakeReceiver() {
    if (!armed_.exchange(false)) return;
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (wake_) wake_();
}

void ThreadChannel::onWrite(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_ = std::move(wake);
}

void ThreadChannel::countInFlight(const std::string& action, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    countedAction_ = action;
    limit_.store(limit);
}

std::optional<ThreadMessage> ThreadChannel::tryRead() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || queue_.empty()) return std::nullopt;
    std::optional<ThreadMessage> message(std::move(queue_.front()));
    queue_.pop_front();
    queued_.fetch_sub(1);
    if (capacity_ != 0) {
        lock.unlock();
        room_.notify_one();
    }
    return message;
}

std::size_t ThreadChannel::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

ThreadChannelWrapper newThreadChannel(std::size_t capacity) { return std::make_shared<ThreadChannel>(capacity); }

}  // namespace tavrin::threadproxy
