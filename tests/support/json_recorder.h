// Records the JSON data a test thread's handler receives, with the moment it came, for the test's
// own thread to read.
#pragma once

#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace testsupport {

struct JsonRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<tavrin::utils::Json> items;
    // When each item came, on the steady clock and on the wall clock.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::chrono::system_clock::time_point> wallArrivals;

    void add(tavrin::utils::Json j) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(j));
            arrivals.push_back(std::chrono::steady_clock::now());
            wallArrivals.push_back(std::chrono::system_clock::now());
        }
        cv.notify_all();
    }
    // What has arrived once `n` items are there, or when `timeout` has passed.
    std::vector<tavrin::utils::Json> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, timeout, [&] { return items.size() >= n; });
        return items;
    }
    std::vector<tavrin::utils::Json> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
    std::chrono::steady_clock::time_point arrival(std::size_t i) {
        std::lock_guard lock(mutex);
        return arrivals.at(i);
    }
    std::chrono::system_clock::time_point wallArrival(std::size_t i) {
        std::lock_guard lock(mutex);
        return wallArrivals.at(i);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return items.size();
    }
    void clear() {
        std::lock_guard lock(mutex);
        items.clear();
        arrivals.clear();
        wallArrivals.clear();
    }
};

// A thread action handler body that records its data and replies null.
inline boost::asio::awaitable<tavrin::utils::Json> record(JsonRecorder* r, tavrin::utils::Json data) {
    r->add(std::move(data));
    co_return tavrin::utils::Json();
}

}  // namespace testsupport
