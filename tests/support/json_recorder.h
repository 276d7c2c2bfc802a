// Records the JSON data a test thread's handler receives, for the test's own thread to read.
#pragma once

#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace testsupport {

struct JsonRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> items;

    void add(Json j) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(j));
        }
        cv.notify_all();
    }
    // What has arrived once `n` items are there, or when `timeout` has passed.
    std::vector<Json> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, timeout, [&] { return items.size() >= n; });
        return items;
    }
    std::vector<Json> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
};

// A thread action handler body that records its data and replies null.
inline boost::asio::awaitable<Json> record(JsonRecorder* r, Json data) {
    r->add(std::move(data));
    co_return Json();
}

}  // namespace testsupport
