#include "threadproxy/drop_report.h"

#include "utils/log.h"

#include <boost/system/error_code.hpp>

#include <utility>

namespace tavrin::threadproxy {

DropReport::DropReport(boost::asio::any_io_executor executor, std::string what)
    : what_(std::move(what)), timer_(std::move(executor)) {}

void DropReport::drop() {
    if (count_++ != 0) return;
    timer_.expires_after(kPeriod);
    // A timer that goes with this object completes with an error, and `this` is not touched then.
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) report();
    });
}

void DropReport::report() {
    utils::writeLogLine(std::to_string(count_) + " " + what_);
    count_ = 0;
}

}  // namespace tavrin::threadproxy
