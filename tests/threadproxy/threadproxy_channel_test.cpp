// Channels: order, capacity, the trying read that never waits, and copies on write.
#include "threadproxy/thread_channel.h"

#include "support/wait.h"
#include "threadproxy_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using tp_test::emit;

namespace {

// Waits (bounded) until `flag` is set.
bool waitFor(const std::atomic<bool>& flag) {
    // The five-second bound makes a flag that is never set fail the calling assertion instead of
    // hanging the test.
    return testsupport::eventually([&] { return flag.load(); }, 5s);
}

}  // namespace

TEST(ThreadChannel, UnboundedChannelNeverRefusesAndKeepsOrder) {
    // Capacity 0 is the unbounded case: all 10000 non-blocking writes must be accepted and counted
    // by size().
    auto channel = newThreadChannel(0);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(channel->tryWrite(emit("a", i)));
    EXPECT_EQ(channel->size(), 10000u);
    for (int i = 0; i < 10000; ++i) {
        auto m = channel->tryRead();
        ASSERT_TRUE(m);
        // Reads come back in write order: the i-th read carries the i-th written number.
        ASSERT_EQ(m->json, i);
    }
    // Once drained, the trying read reports nothing instead of waiting.
    EXPECT_FALSE(channel->tryRead());
}

TEST(ThreadChannel, BoundedChannelRefusesWhenFullAndKeepsTheRefusedMessage) {
    auto channel = newThreadChannel(2);
    ASSERT_TRUE(channel->tryWrite(emit("one")));
    ASSERT_TRUE(channel->tryWrite(emit("two")));
    ThreadMessage third = emit("three", Json{{"k", "v"}});
    // The refused write must leave the moved-from message untouched, so a caller can keep or retry
    // it; the checks below depend on that.
    EXPECT_FALSE(channel->tryWrite(std::move(third)));
    EXPECT_EQ(third.action, "three");
    EXPECT_EQ(third.json, (Json{{"k", "v"}}));
    EXPECT_EQ(channel->size(), 2u);
}

// With capacity 1 and one message already in, the second write has to block until a read makes
// room.
TEST(ThreadChannel, BlockingWriteWaitsForRoomInABoundedChannel) {
    auto channel = newThreadChannel(1);
    channel->write(emit("first"));
    std::atomic<bool> written{false};
    std::atomic<pid_t> writerTid{0};
    // The writer records its thread id first, so the test can watch that exact thread go to sleep
    // inside write().
    std::thread writer([&] {
        writerTid = testsupport::currentTid();
        channel->write(emit("second"));
        written = true;
    });
    // Once the writer has gone to sleep in the write, it is waiting for room.
    ASSERT_TRUE(testsupport::eventually([&] { return writerTid != 0 && testsupport::threadSleeps(writerTid); }, 5s));
    EXPECT_FALSE(written);
    EXPECT_EQ(channel->size(), 1u);
    // Reading the only message frees the one slot, which should let the sleeping writer finish.
    auto first = channel->tryRead();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->action, "first");
    EXPECT_TRUE(waitFor(written));
    writer.join();
    auto second = channel->tryRead();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->action, "second");
}

TEST(ThreadChannel, TryingReadReportsNothingWhileTheMutexIsHeldElsewhere) {
    auto channel = newThreadChannel(0);
    channel->write(emit("waiting"));
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        // hold() takes the channel's mutex and keeps it until the lock object dies, which happens
        // only after `release` is set.
        auto lock = channel->hold();
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(waitFor(holding));
    // tryRead gives up when the mutex is taken rather than waiting, so this reports nothing even
    // though a message is queued.
    EXPECT_FALSE(channel->tryRead());  // returns at once instead of waiting
    release = true;
    holder.join();
    auto m = channel->tryRead();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->action, "waiting");
}

TEST(ThreadChannel, WritesStoreTheirOwnCopyOfTheJsonTree) {
    auto channel = newThreadChannel(0);
    ThreadMessage original = emit("data", Json{{"list", {1, 2, 3}}, {"inner", {{"a", "b"}}}});
    // Each write of an lvalue stores its own deep copy, so the later changes to `original` reach
    // neither queued tree.
    channel->write(original);
    channel->write(original);
    original.json["list"].push_back(4);
    original.json["inner"]["a"] = "changed";

    auto first = channel->tryRead();
    auto second = channel->tryRead();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->json, (Json{{"list", {1, 2, 3}}, {"inner", {{"a", "b"}}}}));
    first->json["list"].clear();
    // Clearing the first reader's list leaves the second untouched, so the two copies share no
    // nodes.
    EXPECT_EQ(second->json["list"], (Json{1, 2, 3}));  // two receivers, independent trees
    EXPECT_EQ(original.json["list"].size(), 4u);
}

TEST(SysMessageKind, Texts) {
    struct Row {
        SysMessageKind kind;
        const char* text;
    };
    for (Row row : {Row{SysMessageKind::GET_NAME_REQ, "GET_NAME_REQ"}, Row{SysMessageKind::GET_NAME_REP, "GET_NAME_REP"},
                    Row{SysMessageKind::DEL_NAME_REQ, "DEL_NAME_REQ"}, Row{SysMessageKind::DEL_NAME_REP, "DEL_NAME_REP"}}) {
        EXPECT_EQ(toString(row.kind), row.text);
        EXPECT_EQ(sysMessageKindFromText(row.text), row.kind);
    }
    // A kind outside the four listed converts to an empty string, and a text that is only a prefix
    // of a valid one converts to nothing.
    EXPECT_EQ(toString(static_cast<SysMessageKind>(9)), "");
    EXPECT_FALSE(sysMessageKindFromText("GET_NAME"));
}
