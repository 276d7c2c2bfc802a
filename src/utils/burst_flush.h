// Output that a thread gathers while work keeps coming in, written out when the work pauses (log
// lines in few writes, datagrams in few system calls). Once asked for, the flush runs on the
// thread's event loop behind the work already queued there, and is put off again for as long as
// `moreWork` says that more is waiting, at most kMaxBurstDeferrals times in a row: under a steady
// stream, what was gathered waits for that many turns of the loop and no longer.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace tavrin::utils {

inline constexpr std::size_t kMaxBurstDeferrals = 64;

class BurstFlush {
public:
    // `flush` runs on `executor`; the calls of `request` must be made there too.
    BurstFlush(boost::asio::any_io_executor executor, std::function<bool()> moreWork, std::function<void()> flush,
               std::size_t maxDeferrals = kMaxBurstDeferrals);
    // A flush that is still queued when this goes does not run.
    ~BurstFlush();
    BurstFlush(const BurstFlush&) = delete;
    BurstFlush& operator=(const BurstFlush&) = delete;

    // Something was gathered: the flush runs once the burst ends (nothing happens when one is
    // already due).
    void request();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::utils
