// A one-shot future completed from outside the coroutine that awaits it: a reply from another
// thread, a name look-up, a waiter of a pool. `wait()` may be awaited by one coroutine; the value
// or error may be set before or after the wait starts. The awaiting coroutine resumes through its
// own executor, never inside `setValue`/`setError`.
#pragma once

#include "utils/asio.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tavrin::utils {

template <class T>
class Promise {
public:
    Promise() : state_(std::make_shared<State>()) {}

    bool done() const { return state_->done; }

    void setValue(T value) {
        if (state_->done) return;
        state_->value = std::move(value);
        state_->done = true;
        deliver();
    }

    void setError(std::exception_ptr error) {
        if (state_->done) return;
        state_->error = std::move(error);
        state_->done = true;
        deliver();
    }

    // The waiter does not keep the promise alive: when the last copy of a promise goes before it
    // is completed, the coroutine waiting on it is destroyed without resuming.
    asio::awaitable<T> wait() const { return waitOn(state_); }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::optional<asio::any_completion_handler<void(std::exception_ptr, T)>> waiter;
        asio::any_io_executor waiterExecutor;
    };

    struct Initiation {
        std::weak_ptr<State> weakState;
        template <class Handler>
        void operator()(Handler handler) {
            auto state = weakState.lock();
            if (!state) return;  // abandoned before the wait began: the waiter is dropped
            state->waiterExecutor = asio::get_associated_executor(handler);
            state->waiter.emplace(std::move(handler));
            if (state->done) deliverTo(*state);
        }
    };

    // A separate statement and a named initiation: g++ 12 mishandles temporaries with destructors
    // inside a `co_return co_await` expression.
    static asio::awaitable<T> waitOn(std::weak_ptr<State> weakState) {
        Initiation initiation{std::move(weakState)};
        T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
            std::move(initiation), asio::use_awaitable);
        co_return value;
    }

    static void deliverTo(State& state) {
        if (!state.waiter) return;
        auto handler = std::move(*state.waiter);
        state.waiter.reset();
        auto executor = std::move(state.waiterExecutor);
        std::exception_ptr error = state.error;
        T value = state.value ? std::move(*state.value) : T{};
        asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
        });
    }

    void deliver() { deliverTo(*state_); }

    std::shared_ptr<State> state_;
};

}  // namespace tavrin::utils
