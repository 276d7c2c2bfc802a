/*
 * Coalesces flush requests: request marks the shared state due and posts one check, which reposts
 * itself while moreWork reports more and fewer than maxDeferrals deferrals were made, then resets
 * the state and calls flush. Posted handlers hold only a weak pointer, so a check still queued
 * after the owner is destroyed does nothing.
 */
#include "utils/burst_flush.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace tavrin::utils {

struct BurstFlush::State {
    boost::asio::any_io_executor executor;
    std::function<bool()> moreWork;
    std::function<void()> flush;
    std::size_t maxDeferrals = 0;
    bool due = false;
    std::size_t deferrals = 0;

    static void check(const std::weak_ptr<State>& weak) {
        std::shared_ptr<State> self = weak.lock();
        if (!self) return;
        if (self->deferrals < self->maxDeferrals && self->moreWork && self->moreWork()) {
            ++self->deferrals;
            boost::asio::post(self->executor, [weak] { check(weak); });
            return;
        }
        // Cleared before flush runs, so a request made from inside flush queues a fresh check
        // instead of being dropped as already due.
        self->due = false;
        self->deferrals = 0;
        self->flush();
    }
};

BurstFlush::BurstFlush(boost::asio::any_io_executor executor, std::function<bool()> moreWork,
                       std::function<void()> flush, std::size_t maxDeferrals)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->moreWork = std::move(moreWork);
    state_->flush = std::move(flush);
    state_->maxDeferrals = maxDeferrals;
}

BurstFlush::~BurstFlush() = default;

void BurstFlush::request() {
    if (state_->due) return;
    state_->due = true;
    boost::asio::post(state_->executor, [weak = std::weak_ptr<State>(state_)] { State::check(weak); });
}

}  // namespace tavrin::utils
