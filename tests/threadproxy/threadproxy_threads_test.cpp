// The messaging layer between real threads: a main proxy on a thread of its own and threads made
// with createThread, each running its own event loop. Every fixture stops and joins its threads.
#include "support/thread_bus.h"
#include "threadproxy_test_support.h"
#include "support/stdout_capture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tp_test;

namespace {

// A handler that yields no value; asking "nothing" therefore gets a null reply.
asio::awaitable<void> nothing(Json) { co_return; }

// The handler works on its own copy of the request, so its edits show up in the reply but never in
// the asker's tree.
asio::awaitable<Json> mutate(Json data) {
    data["list"].push_back(4);
    data["added"] = true;
    co_return data;
}

// Handlers in progress on the "lora" thread.
struct InFlight {
    // How many slowEcho calls are running on the lora loop right now.
    std::atomic<int> now{0};
    // The highest value `now` has reached, which shows whether handlers overlapped.
    std::atomic<int> most{0};
    // How many "count" messages have been handled.
    std::atomic<int> counted{0};
};

// The loop stores `running` into `most` only while it exceeds the last seen maximum; a failed
// compare_exchange_weak reloads `seen`, so the loop ends once another call has stored an equal or
// larger value. The timer wait suspends only this coroutine, so other requests can start while it
// waits. The handler returns the request's "n".
asio::awaitable<Json> slowEcho(InFlight* state, Json data) {
    int running = ++state->now;
    int seen = state->most;
    while (running > seen && !state->most.compare_exchange_weak(seen, running)) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(data["delayMs"].get<int>()));
    co_await timer.async_wait(asio::use_awaitable);
    --state->now;
    co_return data["n"];
}

asio::awaitable<Json> countIt(InFlight* state, Json) {
    ++state->counted;
    co_return Json();
}

// Only the lora thread mounts these handlers; the other threads mount none, so their requests fall
// to the default action.
void loraHandlers(ThreadProxy& p, InFlight* state) {
    p.on("echo", echo);
    p.on("fail", failing);
    p.on("nothing", nothing);
    p.on("mutate", mutate);
    p.on("slow", [state](Json d) { return slowEcho(state, std::move(d)); });
    p.on("count", [state](Json d) { return countIt(state, std::move(d)); });
}

// Records the order in which replies arrive and stores each reply at index n of the presized
// vector.
asio::awaitable<void> askOne(ThreadProxy& p, int n, int delayMs, std::vector<int>* arrivals, std::vector<Json>* replies) {
    Json request = {{"n", n}, {"delayMs", delayMs}};
    Json reply = co_await p.ask("lora", "slow", std::move(request));
    arrivals->push_back(n);
    (*replies)[n] = reply;
}

// Starts `count` requests at once; the later ones are answered sooner.
asio::awaitable<Json> askMany(ThreadProxy& p, int count) {
    // Both vectors stay alive until every detached ask has pushed its arrival, because the loop
    // below waits for that; the raw pointers handed out rely on this.
    auto arrivals = std::make_shared<std::vector<int>>();
    auto replies = std::make_shared<std::vector<Json>>(count);
    // The delay is 5 + 3 × (count − n); with count 40, request 0 waits 125 ms and request 39 waits
    // 8 ms, so replies should come back in roughly reverse order.
    for (int n = 0; n < count; ++n) spawnDetached(p.io(), askOne(p, n, 5 + 3 * (count - n), arrivals.get(), replies.get()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Checks every millisecond until every request has been answered.
    while (arrivals->size() < static_cast<std::size_t>(count)) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Json{{"arrivals", *arrivals}, {"replies", *replies}};
}

// Names its thread in `writer` just before the message to "lora" is written.
asio::awaitable<Json> markThenSend(ThreadProxy& p, std::atomic<pid_t>* writer) {
    *writer = testsupport::currentTid();
    // After `writer` is set this write to lora's channel may block on the held mutex.
    co_await p.send("lora", "count", 2);
    co_return Json("sent");
}

asio::awaitable<Json> askMutate(ThreadProxy& p) {
    Json mine = {{"list", {1, 2, 3}}};
    // `mine` is passed as an lvalue, so the receiver's changes must not come back into it.
    Json reply = co_await p.ask("lora", "mutate", mine);
    co_return Json{{"mine", mine}, {"reply", reply}};
}

asio::awaitable<Json> askConfTwice(ThreadProxy& p) {
    Json first = co_await p.ask("main", "conf");
    first["gateway_conf"]["port"] = 1;
    // The second ask must see main's unchanged value even though the first reply was edited.
    Json second = co_await p.ask("main", "conf");
    co_return Json{first, second};
}

struct ThreeThreads : testing::Test {
    // Declared before `bus` so it is destroyed after the bus has stopped the threads whose
    // handlers hold a pointer to it.
    InFlight lora;  // outlives the bus
    Bus bus;
    void SetUp() override {
        bus.addThread("lora", [this](ThreadProxy& p) { loraHandlers(p, &lora); });
        bus.addThread("worker");
        bus.addThread("web");
        bus.start();
    }
};

}  // namespace

TEST_F(ThreeThreads, AskAcrossThreadsByName) {
    struct Row {
        std::string action;
        Json data;
        Json reply;
        std::string error;
    };
    for (const Row& row : {Row{"echo", Json{{"a", {1, 2}}}, Json{{"a", {1, 2}}}, ""},
                           Row{"nothing", "x", nullptr, ""},
                           Row{"unregistered", "x", nullptr, ""},
                           Row{"fail", nullptr, nullptr, "Failure response"}}) {
        testing::internal::CaptureStderr();
        auto f = onThread(bus.thread("worker"), [row](ThreadProxy& p) { return p.ask("lora", row.action, row.data); });
        bool done = ready(f);
        // The failure is reported on the lora thread; this wait, always running to its 100 ms
        // limit, gives that report time to reach stderr before the capture ends.
        if (!row.error.empty()) eventually([] { return false; }, std::chrono::milliseconds(100));
        std::string err = testsupport::capturedStderr();
        ASSERT_TRUE(done) << row.action;
        Outcome out = f.get();
        if (row.error.empty()) {
            ASSERT_FALSE(out.error) << row.action << ": " << out.errorText();
            EXPECT_EQ(out.value, row.reply) << row.action;
            continue;
        }
        auto error = out.errorAs<ResponseError>();
        ASSERT_TRUE(error) << out.errorText();
        EXPECT_STREQ(error->what(), "Failure response");
        EXPECT_EQ(error->remoteMessage, "broken thing");
        EXPECT_EQ(error->action, "fail");
        // The failing thread reports the error itself, naming the thread, and lives on.
        EXPECT_EQ(err, "thread lora: unhandled error: broken thing\n");
    }
    // A later request still succeeds, showing the failed handler did not stop the lora loop.
    auto after = onThread(bus.thread("web"), [](ThreadProxy& p) { return p.ask("lora", "echo", 5); });
    ASSERT_TRUE(ready(after));
    EXPECT_EQ(after.get().value, 5);
}

TEST_F(ThreeThreads, UnknownNamesFromMainAndFromAnotherThread) {
    struct Row {
        std::string asker;
        std::string target;
        std::string text;
    };
    // The expected message from main differs from the one from another thread, and main asking for
    // "main" by name fails as well.
    for (const Row& row : {Row{"main", "ghost", "Cannot not find ghost"}, Row{"main", "main", "Cannot not find main"},
                           Row{"worker", "ghost", "Cannot find ghost"}}) {
        ThreadProxy& asker = row.asker == "main" ? bus.mainProxy() : bus.thread(row.asker);
        auto f = onThread(asker, [row](ThreadProxy& p) { return p.ask(row.target, "x"); });
        ASSERT_TRUE(ready(f));
        auto error = f.get().errorAs<ReceiverNotFoundError>();
        ASSERT_TRUE(error) << row.asker << " -> " << row.target;
        EXPECT_EQ(error->what(), row.text);
        EXPECT_EQ(error->threadName, row.asker);
        EXPECT_EQ(error->target, row.target);
    }
    // The same unknown name as a one-way message.
    auto f = onThread(bus.thread("web"), [](ThreadProxy& p) { return sent(p.send("ghost", "x")); });
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get().errorText(), "Cannot find ghost");
}

TEST_F(ThreeThreads, MainReachesEveryThreadAndEveryThreadReachesMain) {
    for (std::string name : {"lora", "worker", "web"}) {
        auto conf = onThread(bus.thread(name), [](ThreadProxy& p) { return p.ask("main", "conf"); });
        ASSERT_TRUE(ready(conf));
        EXPECT_EQ(conf.get().value, (Json{{"gateway_conf", {{"port", 9992}}}}));
        auto fromMain = onThread(bus.mainProxy(), [name](ThreadProxy& p) { return p.ask(name, "echo", name); });
        ASSERT_TRUE(ready(fromMain));
        // Only lora mounts "echo"; worker and web answer null through the default action.
        EXPECT_EQ(fromMain.get().value, name == "lora" ? Json(name) : Json(nullptr));
    }
}

TEST_F(ThreeThreads, ManyRequestsInFlightRepliesMatchedById) {
    const int count = 40;
    auto f = onThread(bus.thread("worker"), [](ThreadProxy& p) { return askMany(p, count); });
    ASSERT_TRUE(ready(f, std::chrono::seconds(20)));
    Outcome out = f.get();
    ASSERT_FALSE(out.error) << out.errorText();
    for (int n = 0; n < count; ++n) EXPECT_EQ(out.value["replies"][n], n);
    std::vector<int> arrivals = out.value["arrivals"].get<std::vector<int>>();
    // The replies are out of request order, yet each value sits at its own index, so replies are
    // matched by id and not by position.
    EXPECT_FALSE(std::is_sorted(arrivals.begin(), arrivals.end()));  // not in request order
    // A maximum above 1 proves at least two slow handlers were suspended at the same time.
    EXPECT_GT(lora.most.load(), 1);                                  // handlers ran side by side
}

TEST_F(ThreeThreads, ReceiverChangesLeaveTheSendersTreeAlone) {
    auto f = onThread(bus.thread("worker"), askMutate);
    ASSERT_TRUE(ready(f));
    Outcome out = f.get();
    ASSERT_FALSE(out.error) << out.errorText();
    EXPECT_EQ(out.value["mine"], (Json{{"list", {1, 2, 3}}}));
    EXPECT_EQ(out.value["reply"], (Json{{"list", {1, 2, 3, 4}}, {"added", true}}));

    // Each asker of "conf" gets its own copy; main's value never changes.
    auto conf = onThread(bus.thread("web"), askConfTwice);
    ASSERT_TRUE(ready(conf));
    Json both = conf.get().value;
    EXPECT_EQ(both[0]["gateway_conf"]["port"], 1);
    EXPECT_EQ(both[1]["gateway_conf"]["port"], 9992);
}

TEST_F(ThreeThreads, MessageWrittenWhileTheReceiverIsLockedIsNotLost) {
    // Warm the worker's cache so that the send below is a plain write.
    auto warm = onThread(bus.thread("worker"), [](ThreadProxy& p) { return sent(p.send("lora", "count")); });
    ASSERT_TRUE(ready(warm));
    ASSERT_TRUE(eventually([&] { return lora.counted == 1; }));

    std::future<Outcome> f;
    {
        // The lock on lora's system channel lasts until the end of this block.
        auto lock = bus.thread("lora").sysChannel()->hold();
        std::atomic<pid_t> writer{0};
        f = onThread(bus.thread("worker"), [&writer](ThreadProxy& p) { return markThenSend(p, &writer); });
        // The worker waits on the mutex (it sleeps once it has begun to send); the LoRa loop keeps
        // passing (it answers "main" meanwhile) and finds the channel "empty".
        ASSERT_TRUE(eventually([&] { return writer != 0 && testsupport::threadSleeps(writer); }));
        // The lora loop is not stalled by the held lock: it still answers main, while the count
        // stays 1 and the worker's future stays pending.
        auto echoed = onThread(bus.mainProxy(), [](ThreadProxy& p) { return p.ask("lora", "echo", 7); });
        ASSERT_TRUE(ready(echoed));
        EXPECT_EQ(echoed.get().value, 7);
        EXPECT_EQ(lora.counted, 1);
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // Leaving the block releases the lock; the blocked write then completes and its message is
    // handled, not dropped.
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(eventually([&] { return lora.counted == 2; }));
}

TEST(MainThreadProxy, EveryThreadReceivesTheConfigurationAsItIs) {
    // A configuration that is not an object is handed to every asker unchanged.
    Bus bus(Json{1, 2, 3});  // not an object: handed over unchanged
    for (std::string name : {"lora", "worker", "web"}) bus.addThread(name);
    // Requests written before the main loop runs wait in its channel.
    std::vector<std::future<Outcome>> answers;
    // These asks are written before bus.start(), so they wait in main's channel until the main
    // loop runs.
    for (std::string name : {"lora", "worker", "web"}) {
        answers.push_back(onThread(bus.thread(name), [](ThreadProxy& p) { return p.ask("main", "conf"); }));
    }
    bus.start();
    for (auto& f : answers) {
        ASSERT_TRUE(ready(f));
        EXPECT_EQ(f.get().value, (Json{1, 2, 3}));
    }
}

TEST(MainThreadProxy, NameConflictLeavesTheRegistrationIntact) {
    Bus bus;
    bus.addThread("lora");
    // A copy of the directory is taken before the conflicts, so lora's message channel can be
    // compared afterwards.
    const auto before = bus.mainProxy().directory();
    ThreadChannel* loraMsg = before.at("lora").msgChannel.get();
    for (std::string name : {"lora", "main"}) {
        try {
            bus.addThread(name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const NameConflictError& e) {
            EXPECT_EQ(e.what(), "Name " + name + " has already used");
            EXPECT_EQ(e.threadName, name);
            EXPECT_STREQ(e.kind(), "NameConflictError");
        }
    }
    // The directory holds only main and lora: neither refused name added or replaced an entry.
    EXPECT_EQ(bus.mainProxy().directory().size(), 2u);
    EXPECT_EQ(bus.mainProxy().directory().at("lora").msgChannel.get(), loraMsg);
    EXPECT_EQ(bus.mainProxy().threads().size(), 1u);
}

TEST(MainThreadProxy, TokensAndTheDirectory) {
    auto main = newMainThreadProxy("main", 0);
    EXPECT_TRUE(main->isMain());
    // For the main proxy, the main channel and its own system channel are the same channel.
    EXPECT_EQ(main->mainChannel(), main->sysChannel());
    EXPECT_FALSE(main->cached("main"));
    // The capacity passed here bounds the new thread's message channel at 4, while its system
    // channel stays unbounded (capacity 0).
    ThreadToken token = main->createToken("worker", 4);
    EXPECT_EQ(token.name, "worker");
    EXPECT_EQ(token.mainChannel, main->sysChannel());
    const auto& entry = main->directory().at("worker");
    EXPECT_EQ(token.sysChannel, entry.sysChannel.get());
    EXPECT_EQ(token.msgChannel, entry.msgChannel.get());
    EXPECT_EQ(entry.msgChannel->capacity(), 4u);
    EXPECT_EQ(entry.sysChannel->capacity(), 0u);
    // Creating the token puts "worker" in main's directory, which is what cached() reports.
    EXPECT_TRUE(main->cached("worker"));
    auto proxy = newThreadProxy(token);
    EXPECT_FALSE(proxy->isMain());
    EXPECT_FALSE(proxy->active());
    // A new proxy has sent no asks or look-ups, so its id counter is still 0.
    EXPECT_EQ(proxy->idCounter(), 0);
}
