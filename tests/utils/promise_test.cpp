/*
 * Checks a Promise awaited from coroutines spawned on an io_context. A value set before or after
 * the wait reaches the waiter, and a later setValue is ignored. setError rethrows into the waiter.
 * Destroying a promise with a waiter pending destroys the waiting coroutine without resuming it.
 * In each test, io.poll() runs the coroutine until it suspends, and only then is the promise
 * settled.
 */
#include "utils/co_spawn.h"
#include "utils/promise.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tavrin::utils;

namespace asio = boost::asio;

namespace {

// Coroutine parameters are copied into the frame; lambda captures would dangle.
asio::awaitable<void> awaitBoth(Promise<std::string> first, Promise<std::string> second, std::string* out) {
    *out = co_await first.wait();
    *out += "+" + co_await second.wait();
}

asio::awaitable<void> awaitCatching(Promise<int> p, std::string* caught) {
    try {
        co_await p.wait();
    } catch (const std::runtime_error& e) {
        *caught = e.what();
    }
}

// Takes a pointer, so no copy of the promise lives in the frame; destroying the test's promise is
// what ends the wait.
asio::awaitable<void> awaitForever(const Promise<int>* p, bool* resumed) {
    co_await p->wait();
    *resumed = true;
}

}  // namespace

TEST(Promise, ValueSetBeforeAndAfterTheWait) {
    asio::io_context io;
    Promise<std::string> early;
    Promise<std::string> late;
    early.setValue("early");
    std::string got;
    spawnDetached(io, awaitBoth(early, late, &got));
    io.poll();
    EXPECT_EQ(got, "early");
    late.setValue("late");
    late.setValue("ignored");
    io.run();
    EXPECT_EQ(got, "early+late");
}

TEST(Promise, ErrorIsThrownIntoTheWaiter) {
    asio::io_context io;
    Promise<int> p;
    std::string caught;
    spawnDetached(io, awaitCatching(p, &caught));
    io.poll();
    p.setError(std::make_exception_ptr(std::runtime_error("boom")));
    io.run();
    EXPECT_EQ(caught, "boom");
}

TEST(Promise, DroppingAPendingPromiseDestroysItsWaiter) {
    asio::io_context io;
    bool resumed = false;
    {
        Promise<int> p;
        spawnDetached(io, awaitForever(&p, &resumed));
        io.poll();
    }
    io.run();
    EXPECT_FALSE(resumed);  // and LeakSanitizer finds the frames freed
}
