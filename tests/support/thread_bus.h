// Helpers for tests on the message bus between threads: outcomes of coroutines, single-thread and
// real-thread fixtures. Every wait is bounded, and every fixture stops and joins what it started.
#pragma once

#include "start.h"
#include "support/wait.h"
#include "threadproxy/thread_proxy.h"
#include "utils/co_spawn.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a coroutine ended with.
struct Outcome {
    tavrin::utils::Json value;
    std::exception_ptr error;

    std::string errorText() const {
        if (!error) return "";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    template <class E>
    std::optional<E> errorAs() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

inline asio::awaitable<void> fulfil(asio::awaitable<tavrin::utils::Json> work, std::shared_ptr<std::promise<Outcome>> done) {
    Outcome out;
    try {
        out.value = co_await std::move(work);
    } catch (...) {
        out.error = std::current_exception();
    }
    done->set_value(std::move(out));
}

// A one-way operation seen as a JSON result: "sent" once it completed.
inline asio::awaitable<tavrin::utils::Json> sent(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return tavrin::utils::Json("sent");
}

// Starts `make(proxy)` on the proxy's own thread (through its event loop) and returns its outcome.
template <class Make>
std::future<Outcome> onThread(tavrin::threadproxy::ThreadProxy& proxy, Make make) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    asio::post(proxy.io(), [&proxy, make = std::move(make), done]() mutable {
        tavrin::utils::spawnDetached(proxy.io(), fulfil(make(proxy), done));
    });
    return future;
}

inline bool ready(std::future<Outcome>& f, std::chrono::milliseconds wait = 10s) {
    return f.wait_for(wait) == std::future_status::ready;
}

using testsupport::eventually;

inline std::vector<tavrin::threadproxy::ThreadMessage> drain(tavrin::threadproxy::ThreadChannel& channel) {
    std::vector<tavrin::threadproxy::ThreadMessage> out;
    while (auto m = channel.tryRead()) out.push_back(std::move(*m));
    return out;
}

// One proxy named "worker" driven by the test's own thread; the "main" side and every other
// thread are plain channels that the test reads and writes itself.
struct LoneProxy {
    tavrin::threadproxy::ThreadChannelWrapper mainSys = tavrin::threadproxy::newThreadChannel(0);
    tavrin::threadproxy::ThreadChannelWrapper sys = tavrin::threadproxy::newThreadChannel(0);
    tavrin::threadproxy::ThreadChannelWrapper msg;
    std::shared_ptr<tavrin::threadproxy::ThreadProxy> proxy;

    explicit LoneProxy(std::size_t capacity = 0) : msg(tavrin::threadproxy::newThreadChannel(capacity)) {
        proxy = tavrin::threadproxy::newThreadProxy(tavrin::threadproxy::ThreadToken{"worker", mainSys.get(), sys.get(), msg.get()});
    }
    ~LoneProxy() { proxy.reset(); }  // before the channels

    // Runs the proxy's event loop until `done` holds; false after `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto& io = proxy->io();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (io.stopped()) io.restart();
            io.run_one_for(5ms);
        }
        return true;
    }
    bool runUntilReady(std::future<Outcome>& f, std::chrono::milliseconds limit = 5s) {
        return runUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, limit);
    }
    // Starts `work` on this proxy's loop (the test thread) and returns its outcome.
    std::future<Outcome> start(asio::awaitable<tavrin::utils::Json> work) {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto future = done->get_future();
        tavrin::utils::spawnDetached(proxy->io(), fulfil(std::move(work), done));
        return future;
    }
    void startLoop(std::chrono::milliseconds busy = 3ms) { tavrin::utils::spawnDetached(proxy->io(), proxy->poll(busy)); }
};

// A real main proxy with real threads. Threads run `setup` (handler registration) on their own
// thread, then their receive loop and event loop. `start()` hands the main proxy to a thread of
// its own, as the start sequence does with the process's main thread.
class Bus {
public:
    using Setup = std::function<void(tavrin::threadproxy::ThreadProxy&)>;

    explicit Bus(tavrin::utils::Json conf = tavrin::utils::Json{{"gateway_conf", {{"port", 9992}}}}) : main_(tavrin::threadproxy::newMainThreadProxy("main", 0)) {
        main_->on("conf", tavrin::mainConfHandler(std::move(conf)));
        tavrin::utils::spawnDetached(main_->io(), main_->poll(3ms));
    }
    ~Bus() {
        if (runner_.joinable()) {
            main_->shutdown();
            runner_.join();
        }
        main_->stopThreads();
        main_.reset();
    }

    void addThread(const std::string& name, Setup setup = nullptr) {
        main_->createThread(name, [setup](std::shared_ptr<tavrin::threadproxy::ThreadProxy> p) {
            if (setup) setup(*p);
            tavrin::utils::spawnDetached(p->io(), p->poll(3ms));
            p->run();
        });
    }
    void start() {
        runner_ = std::thread([main = main_.get()] {
            tavrin::utils::setCurrentThreadName("main");
            main->run();
        });
    }

    tavrin::threadproxy::MainThreadProxy& mainProxy() { return *main_; }
    tavrin::threadproxy::ThreadProxy& thread(const std::string& name) { return *main_->threads().at(name)->proxy; }

private:
    std::shared_ptr<tavrin::threadproxy::MainThreadProxy> main_;
    std::thread runner_;
};

}  // namespace tp_test
