// Counting what a sender drops because the receiving thread has no room for it, and saying so in
// one line a second. The first drop after a quiet spell starts a report period; when it ends, one
// line "<n> <what>" gives the drops of that period (for example "12 frames dropped: worker busy").
// While drops go on that is one line a second; without drops there is none.
//
// Lives on one thread and reports through that thread's event loop; it must go before the loop does
// (a pending report is then dropped unwritten).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrin::threadproxy {

class DropReport {
public:
    static constexpr std::chrono::seconds kPeriod{1};

    // `what` follows the count in the line: "frames dropped: worker busy".
    DropReport(boost::asio::any_io_executor executor, std::string what);
    DropReport(const DropReport&) = delete;
    DropReport& operator=(const DropReport&) = delete;

    // One more drop; starts a report period when none runs.
    void drop();
    // No report period runs: nothing is counted and no line is due.
    bool idle() const { return count_ == 0; }

private:
    void report();

    std::string what_;
    std::size_t count_ = 0;
    boost::asio::steady_timer timer_;
};

}  // namespace tavrin::threadproxy
