#include "utils/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::utils {

namespace {

thread_local LogGathering* gathering = nullptr;

// Writes all of it, waiting for the output as long as it takes (this runs on the output's own
// thread). Gives up only on an output that refuses the write: a closed or full one.
void writeFully(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the output non-blocking: wait for room instead.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}

// Where the next write of `text` from `start` ends: after as many whole lines as fit
// kLogWriteSize, or after the first line when that one alone is longer.
std::size_t writeEnd(const std::string& text, std::size_t start) {
    std::size_t end = start;
    for (;;) {
        const std::size_t next = text.find('\n', end) + 1;  // every line ends with one
        if (end != start && next - start > kLogWriteSize) return end;
        end = next;
        if (end == text.size() || end - start >= kLogWriteSize) return end;
    }
}

// One output (standard output or standard error), its bounded buffer and the thread that writes
// it. Made on first use and never destroyed: threads may log while the process exits.
class LogOutput {
public:
    explicit LogOutput(int fd) : fd_(fd) {}

    // Whole lines, each ending with a line break: all of them when they fit the buffer, else
    // those that fit (the others are counted as dropped).
    void append(std::string_view lines) {
        std::lock_guard lock(mutex_);
        if (writeAtOnce(lines)) return;
        const std::size_t held = appended_.load(std::memory_order_relaxed) - written_.load(std::memory_order_relaxed);
        if (held + lines.size() <= kLogBufferSize) {
            queue(lines);
        } else {
            std::size_t room = kLogBufferSize - std::min(held, kLogBufferSize);
            for (std::size_t start = 0; start < lines.size();) {
                const std::size_t end = lines.find('\n', start) + 1;
                if (end - start <= room) {
                    queue(lines.substr(start, end - start));
                    room -= end - start;
                } else {
                    ++dropped_;
                }
                start = end;
            }
        }
        if (direct_) {
            writeQueued();
            return;
        }
        if (!started_) start();
        if (waiting_) wake_.notify_one();
    }

    bool flush(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const uint64_t target = appended_.load(std::memory_order_relaxed);
        ++flushWaiters_;
        const bool done = drained_.wait_until(lock, deadline, [&] {
            return written_.load(std::memory_order_relaxed) >= target;
        });
        --flushWaiters_;
        return done;
    }

    // Bytes logged and bytes written (or given up on) so far; read by a signal handler too.
    uint64_t appended() const { return appended_.load(std::memory_order_acquire); }
    uint64_t written() const { return written_.load(std::memory_order_acquire); }

    // Around a fork: the child has no writer thread; it starts its own, and leaves to the parent
    // the lines that the parent's thread was writing.
    void beforeFork() { mutex_.lock(); }
    void afterForkInParent() { mutex_.unlock(); }
    void afterForkInChild() {
        started_ = false;
        waiting_ = false;
        writing_ = false;
        flushWaiters_ = 0;
        written_.store(appended_.load(std::memory_order_relaxed) - queue_.size(), std::memory_order_release);
        mutex_.unlock();
    }

private:
    // Lines that nothing waits before, of at most kLogWriteSize, while the output has room for them
    // (a pipe with room takes up to PIPE_BUF bytes in one piece, without waiting): written at once
    // by the caller, so that a line logged before an answer or a datagram is out before it, at the
    // cost of one write and no hand-over. False when they must wait for the writer instead. Called
    // with the mutex held.
    bool writeAtOnce(std::string_view lines) {
        if (direct_ || writing_ || !queue_.empty() || dropped_ > 0 || lines.size() > kLogWriteSize) return false;
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return false;
        ssize_t n = 0;
        do {
            n = ::write(fd_, lines.data(), lines.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // An output that refuses the write (closed) takes nothing more: given up, as the writer does.
        const std::size_t taken = n < 0 ? lines.size() : static_cast<std::size_t>(n);
        appended_.store(appended_.load(std::memory_order_relaxed) + taken, std::memory_order_release);
        written_.store(written_.load(std::memory_order_relaxed) + taken, std::memory_order_release);
        if (taken == lines.size()) return true;
        // Only part of it went (the room was taken meanwhile): the rest waits for the writer.
        queue(lines.substr(taken));
        if (!started_) start();
        if (waiting_) wake_.notify_one();
        return true;
    }

    // Called with the mutex held.
    void queue(std::string_view text) {
        queue_.append(text);
        appended_.store(appended_.load(std::memory_order_relaxed) + text.size(), std::memory_order_release);
    }

    // Called with the mutex held. The thread takes no signal that the process handles but those
    // its own writes raise (a closed pipe): a handler that waits for the output never runs on it.
    void start() {
        started_ = true;
        sigset_t all, previous;
        sigfillset(&all);
        for (int sig : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, sig);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, &LogOutput::runThread, this) == 0) {
            ::pthread_detach(thread);
        } else {
            direct_ = true;  // no thread to be had: written by the callers, as they come
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (direct_) writeQueued();
    }

    // Without a writer thread only. Called with the mutex held.
    void writeQueued() {
        for (std::size_t start = 0; start < queue_.size();) {
            const std::size_t end = writeEnd(queue_, start);
            writeFully(fd_, queue_.data() + start, end - start);
            start = end;
        }
        written_.store(appended_.load(std::memory_order_relaxed), std::memory_order_release);
        queue_.clear();
    }

    // A plain thread function: the thread may have to start where the process has no descriptor
    // left, and a sanitizer's checks of a thread object's dynamic type would need one.
    static void* runThread(void* self) {
        static_cast<LogOutput*>(self)->run();
        return nullptr;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty() && dropped_ > 0) {
                const std::string line = std::to_string(dropped_) + " log lines dropped: output blocked\n";
                dropped_ = 0;
                writing_ = true;
                lock.unlock();
                writeFully(fd_, line.data(), line.size());
                lock.lock();
                writing_ = false;
                continue;
            }
            if (queue_.empty()) {
                waiting_ = true;
                wake_.wait(lock);
                waiting_ = false;
                continue;
            }
            batch_.swap(queue_);
            writing_ = true;
            lock.unlock();
            for (std::size_t start = 0; start < batch_.size();) {
                const std::size_t end = writeEnd(batch_, start);
                writeFully(fd_, batch_.data() + start, end - start);
                std::lock_guard written(mutex_);
                written_.store(written_.load(std::memory_order_relaxed) + (end - start), std::memory_order_release);
                if (flushWaiters_ > 0) drained_.notify_all();
                start = end;
            }
            batch_.clear();
            lock.lock();
            writing_ = false;
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;     // lines came for a waiting writer
    std::condition_variable drained_;  // the writer wrote some
    std::string queue_;                // whole lines waiting for the writer
    std::string batch_;                // the lines the writer is writing
    std::atomic<uint64_t> appended_{0};
    std::atomic<uint64_t> written_{0};
    std::size_t dropped_ = 0;          // lines dropped since the last report
    int flushWaiters_ = 0;
    bool started_ = false;
    bool waiting_ = false;
    bool writing_ = false;             // the writer is writing lines taken from the queue
    bool direct_ = false;
};

std::atomic<LogOutput*> outputs[2] = {nullptr, nullptr};  // standard output, standard error

// When the process ends with lines its output did not take: one line on standard error, unless
// that does not take it either. Only calls a signal handler may make.
void reportUnwritten() {
    uint64_t left = 0;
    for (auto& o : outputs)
        if (LogOutput* out = o.load(std::memory_order_acquire)) left += out->appended() - out->written();
    if (left == 0) return;
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return;
    char line[96];
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left > 0);
    int size = 0;
    while (n > 0) line[size++] = digits[--n];
    static constexpr char kRest[] = " bytes of log lines not written at exit: output blocked\n";
    for (const char* c = kRest; *c != '\0'; ++c) line[size++] = *c;
    const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(size));
    (void)ignored;
}

void flushAtExit() {
    if (!flushLogOutput(kLogDrainAtExit)) reportUnwritten();
}

void beforeFork() {
    for (auto& o : outputs)
        if (LogOutput* out = o.load()) out->beforeFork();
}
void afterForkInParent() {
    for (auto& o : outputs)
        if (LogOutput* out = o.load()) out->afterForkInParent();
}
void afterForkInChild() {
    for (auto& o : outputs)
        if (LogOutput* out = o.load()) out->afterForkInChild();
}

LogOutput& output(int index) {
    if (LogOutput* out = outputs[index].load(std::memory_order_acquire)) return *out;
    static std::mutex making;
    std::lock_guard lock(making);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(flushAtExit);
        ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    }
    if (!outputs[index].load()) outputs[index].store(new LogOutput(index == 0 ? STDOUT_FILENO : STDERR_FILENO));
    return *outputs[index].load();
}

void appendLine(int index, std::string_view text) {
    if (index == 0 && gathering != nullptr) {
        gathering->add(text);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    output(index).append(line);
}

}  // namespace

void writeLogLine(std::string_view text) { appendLine(0, text); }

void writeErrorLine(std::string_view text) { appendLine(1, text); }

long currentThreadId() { return static_cast<long>(::gettid()); }

bool flushLogOutput(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = true;
    for (auto& o : outputs)
        if (LogOutput* out = o.load(std::memory_order_acquire)) done = out->flush(deadline) && done;
    return done;
}

void drainLogOutputInSignalHandler() {
    uint64_t targets[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        if (LogOutput* out = outputs[i].load(std::memory_order_acquire)) targets[i] = out->appended();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadlineNs = now.tv_sec * 1'000'000'000LL + now.tv_nsec +
                               std::chrono::nanoseconds(kLogDrainAtExit).count();
    for (;;) {
        bool done = true;
        for (int i = 0; i < 2; ++i) {
            LogOutput* out = outputs[i].load(std::memory_order_acquire);
            if (out != nullptr && out->written() < targets[i]) done = false;
        }
        if (done) return;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1'000'000'000LL + now.tv_nsec >= deadlineNs) {
            reportUnwritten();
            return;
        }
        const timespec step{0, 1'000'000};
        ::nanosleep(&step, nullptr);
    }
}

LogGathering::LogGathering(std::function<void()> onFirstLine) : onFirstLine_(std::move(onFirstLine)) {}

LogGathering::~LogGathering() { flush(); }

LogGathering::Scope::Scope(LogGathering& g) : previous_(gathering) { gathering = &g; }

LogGathering::Scope::~Scope() { gathering = previous_; }

void LogGathering::add(std::string_view line) {
    const bool first = text_.empty();
    text_.append(line).push_back('\n');
    if (text_.size() >= kMaxGatheredLog) {
        flush();
    } else if (first && onFirstLine_) {
        onFirstLine_();
    }
}

void LogGathering::flush() {
    if (text_.empty()) return;
    output(0).append(text_);
    text_.clear();
}

}  // namespace tavrin::utils
