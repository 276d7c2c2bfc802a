// The flush that waits for the end of a burst: after the work already queued, put off while more
// work waits, but never longer than its bound, and never after its owner went.
#include "utils/burst_flush.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tavrin::utils;

TEST(BurstFlush, RunsOnceTheWorkWaitingForTheLoopIsDone) {
    struct Case {
        int work;                  // pieces of work, each queued by the one before
        std::size_t maxDeferrals;
        std::string expected;      // what the loop did, in order
    } cases[] = {
        {1, 8, "w1 F"},
        {4, 8, "w1 w2 w3 w4 F"},
        {11, 3, "w1 w2 w3 w4 F w5 w6 w7 w8 w9 w10 w11"},
    };
    for (const Case& c : cases) {
        boost::asio::io_context io;
        std::string log;
        int left = c.work;
        // Each piece of work queues the next one, as a receive loop does while messages wait.
        std::function<void(int)> work = [&](int n) {
            log += (log.empty() ? "" : " ") + std::string("w") + std::to_string(n);
            if (--left > 0) boost::asio::post(io, [&work, n] { work(n + 1); });
        };
        BurstFlush flush(
            io.get_executor(), [&] { return left > 0; }, [&] { log += " F"; }, c.maxDeferrals);
        boost::asio::post(io, [&] { work(1); });
        flush.request();
        flush.request();  // already due: nothing more
        io.run();
        EXPECT_EQ(log, c.expected) << c.work;
    }
}

TEST(BurstFlush, AskedAgainAfterItRanItRunsAgainAndNotOnceItsOwnerWent) {
    boost::asio::io_context io;
    int flushes = 0;
    {
        BurstFlush flush(io.get_executor(), [] { return false; }, [&] { ++flushes; });
        flush.request();
        io.run();
        EXPECT_EQ(flushes, 1);
        flush.request();
        io.restart();
        io.run();
        EXPECT_EQ(flushes, 2);
        flush.request();
    }
    io.restart();
    io.run();
    EXPECT_EQ(flushes, 2);
}
