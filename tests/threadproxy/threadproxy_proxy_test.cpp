// One proxy on the test's own thread; the test plays "main" and the other threads by reading and
// writing their channels itself, so every message the proxy writes can be looked at.
#include "support/thread_bus.h"
#include "threadproxy_test_support.h"
#include "support/stdout_capture.h"

#include <gmock/gmock.h>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tp_test;
using testing::HasSubstr;

namespace {

asio::awaitable<Json> countCall(int* calls, Json) {
    ++*calls;
    co_return Json();
}

// Records how many answers the probe channel held when the handler ran.
asio::awaitable<Json> noteProbe(ThreadChannel* probe, std::vector<std::size_t>* seen, Json) {
    seen->push_back(probe->size());
    co_return Json();
}

ThreadMessage sysMessage(SysMessageKind kind, ThreadChannel* channel, Json json, std::int64_t id) {
    return newSysMessage(kind, channel, std::move(json), id);
}

ThreadMessage plain(ThreadMessageKind kind, std::string action, Json json, ThreadChannel* channel, std::int64_t id) {
    return ThreadMessage{kind, std::move(action), std::move(json), channel, id};
}

}  // namespace

TEST(ThreadProxyLoop, SystemChannelFirstAndABacklogWithinOneTurn) {
    LoneProxy t;
    auto probe = newThreadChannel(0);
    std::vector<std::size_t> seen;
    t.proxy->on("note", [&](Json d) { return noteProbe(probe.get(), &seen, std::move(d)); });
    // The message is written first, the two system messages after it.
    t.msg->write(plain(ThreadMessageKind::EMIT, "note", nullptr, nullptr, 0));
    t.sys->write(sysMessage(SysMessageKind::DEL_NAME_REQ, probe.get(), Json::array(), 7));
    t.sys->write(sysMessage(SysMessageKind::DEL_NAME_REQ, probe.get(), Json::array(), 8));

    // A busy interval of an hour: any look on the timer in between would stall the backlog.
    t.startLoop(std::chrono::hours(1));
    t.proxy->io().poll();  // ready work only: no timer fires

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 2u);  // both system messages were answered before the message ran
    auto answers = drain(*probe);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].callbackId, 7);
    EXPECT_EQ(answers[1].callbackId, 8);
    EXPECT_EQ(answers[0].action, "DEL_NAME_REP");
    EXPECT_EQ(answers[0].json, "worker");
    EXPECT_EQ(answers[0].channel, t.sys.get());
}

TEST(ThreadProxyLoop, OneLookUpThenTheCacheAndOneIdCounter) {
    LoneProxy t;
    auto loraSys = newThreadChannel(0);
    t.startLoop();
    auto asked = t.start(t.proxy->ask("lora", "hello", Json{{"n", 1}}));

    // The look-up goes to main's system channel with id 1.
    ASSERT_TRUE(t.runUntil([&] { return t.mainSys->size() == 1; }));
    auto lookUp = drain(*t.mainSys).at(0);
    EXPECT_EQ(lookUp.kind, ThreadMessageKind::SYS);
    EXPECT_EQ(lookUp.action, "GET_NAME_REQ");
    EXPECT_EQ(lookUp.json, "lora");
    EXPECT_EQ(lookUp.channel, t.sys.get());
    EXPECT_EQ(lookUp.callbackId, 1);
    t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, loraSys.get(), "lora", 1));

    // The request follows with id 2, carrying the asker's message channel.
    ASSERT_TRUE(t.runUntil([&] { return loraSys->size() == 1; }));
    auto request = drain(*loraSys).at(0);
    EXPECT_EQ(request.kind, ThreadMessageKind::REQUEST);
    EXPECT_EQ(request.action, "hello");
    EXPECT_EQ(request.json, (Json{{"n", 1}}));
    EXPECT_EQ(request.channel, t.msg.get());
    EXPECT_EQ(request.callbackId, 2);
    EXPECT_TRUE(t.proxy->cached("lora"));

    // A reply with an id that is not pending is ignored; the matching one completes the ask.
    t.msg->write(plain(ThreadMessageKind::REPLY_SUCCESS, "hello", "stray", loraSys.get(), 99));
    t.msg->write(plain(ThreadMessageKind::REPLY_SUCCESS, "hello", Json{{"ok", true}}, loraSys.get(), 2));
    ASSERT_TRUE(t.runUntilReady(asked));
    Outcome out = asked.get();
    ASSERT_FALSE(out.error) << out.errorText();
    EXPECT_EQ(out.value, (Json{{"ok", true}}));

    // Later messages to the same name need no look-up.
    auto emitted = t.start(sent(t.proxy->send("lora", "tick", nullptr)));
    ASSERT_TRUE(t.runUntilReady(emitted));
    EXPECT_FALSE(emitted.get().error);
    EXPECT_EQ(t.mainSys->size(), 0u);
    auto tick = drain(*loraSys).at(0);
    EXPECT_EQ(tick.kind, ThreadMessageKind::EMIT);
    EXPECT_EQ(tick.callbackId, 0);
    EXPECT_TRUE(tick.json.is_null());
    EXPECT_EQ(t.proxy->idCounter(), 2);
}

TEST(ThreadProxyLoop, UnknownNameFromAnotherThreadFailsAfterOneExchange) {
    LoneProxy t;
    t.startLoop();
    auto asked = t.start(t.proxy->ask("ghost", "x"));
    ASSERT_TRUE(t.runUntil([&] { return t.mainSys->size() == 1; }));
    auto lookUp = drain(*t.mainSys).at(0);
    // Main hands back the asker's own system channel: the name is not registered.
    t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, lookUp.channel, "ghost", lookUp.callbackId));
    ASSERT_TRUE(t.runUntilReady(asked));
    Outcome out = asked.get();
    auto error = out.errorAs<ReceiverNotFoundError>();
    ASSERT_TRUE(error) << out.errorText();
    EXPECT_STREQ(error->what(), "Cannot find ghost");
    EXPECT_EQ(error->threadName, "worker");
    EXPECT_EQ(error->target, "ghost");
    EXPECT_FALSE(t.proxy->cached("ghost"));
    EXPECT_EQ(t.mainSys->size(), 0u);  // exactly one exchange
}

// The first messages to a thread: senders that come while its name is looked up wait for that one
// look-up, and a sender that comes once the answer is in, before the earlier ones have gone on,
// queues behind them instead of taking the cache. All leave in the order they called.
TEST(ThreadProxyLoop, SendersOfAFirstBurstLeaveInTheOrderTheyCalled) {
    LoneProxy t;
    auto loraSys = newThreadChannel(0);
    ThreadProxy* proxy = t.proxy.get();
    t.proxy->on("go", [proxy](Json n) -> asio::awaitable<void> { co_await proxy->send("lora", "x", std::move(n)); });
    t.startLoop();
    for (int n = 1; n <= 3; ++n) t.msg->write(plain(ThreadMessageKind::EMIT, "go", n, nullptr, 0));
    ASSERT_TRUE(t.runUntil([&] { return t.msg->size() == 0 && t.mainSys->size() >= 1; }));
    t.proxy->io().poll();
    const std::vector<ThreadMessage> lookUps = drain(*t.mainSys);
    ASSERT_EQ(lookUps.size(), 1u);  // one look-up for the three

    t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, loraSys.get(), "lora", lookUps[0].callbackId));
    t.msg->write(plain(ThreadMessageKind::EMIT, "go", 4, nullptr, 0));
    ASSERT_TRUE(t.runUntil([&] { return loraSys->size() >= 4; }, 2s)) << loraSys->size() << " sent";
    std::vector<int> order;
    for (const ThreadMessage& m : drain(*loraSys)) order.push_back(m.json.get<int>());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    // Once every waiting sender has gone, the cache serves.
    t.msg->write(plain(ThreadMessageKind::EMIT, "go", 5, nullptr, 0));
    ASSERT_TRUE(t.runUntil([&] { return loraSys->size() == 1; }));
    EXPECT_EQ(drain(*loraSys).at(0).json, 5);
    EXPECT_EQ(t.mainSys->size(), 0u);
}

// Every caller that waited for a look-up of an unknown name fails with it; the next caller asks
// anew.
TEST(ThreadProxyLoop, CallersWaitingForAnUnknownNameAllFail) {
    LoneProxy t;
    t.startLoop();
    std::vector<std::future<Outcome>> asked;
    for (int n = 0; n < 3; ++n) asked.push_back(t.start(t.proxy->ask("ghost", "x", n)));
    ASSERT_TRUE(t.runUntil([&] { return t.mainSys->size() == 1; }));
    t.proxy->io().poll();
    const std::vector<ThreadMessage> lookUps = drain(*t.mainSys);
    ASSERT_EQ(lookUps.size(), 1u);
    t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, lookUps[0].channel, "ghost", lookUps[0].callbackId));
    for (auto& f : asked) {
        ASSERT_TRUE(t.runUntilReady(f));
        EXPECT_EQ(f.get().errorText(), "Cannot find ghost");
    }
    auto again = t.start(t.proxy->ask("ghost", "x"));
    ASSERT_TRUE(t.runUntil([&] { return t.mainSys->size() == 1; }));
    EXPECT_EQ(drain(*t.mainSys).at(0).json, "ghost");
}

// What a caller can tell of a name while it is looked up: nothing cached and a look-up running
// from the first call on; when the answer comes, the caller that started the look-up goes on
// first, while the others still wait their turn, and the last one ends the look-up. A found
// channel is cached; after a failure the next call starts a look-up of its own.
TEST(ThreadProxyLoop, WhatCallersSeeOfALookUpFromStartToEnd) {
    struct View {
        int caller;
        bool found;
        bool lookingUp;
        bool cached;
        bool operator==(const View&) const = default;
    };
    struct Case {
        const char* name;
        bool registered;
        std::vector<View> views;  // in the order the callers went on
    };
    const Case cases[] = {
        {"lora", true, {{1, true, true, true}, {2, true, true, true}, {3, true, false, true}}},
        {"ghost", false, {{1, false, false, false}, {2, false, false, false}, {3, false, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoneProxy t;
        auto otherSys = newThreadChannel(0);
        ThreadProxy* proxy = t.proxy.get();
        const std::string name = c.name;
        std::vector<View> views;
        auto call = [&](int caller) -> asio::awaitable<Json> {
            bool found = true;
            try {
                co_await proxy->getChannel(name);
            } catch (const ReceiverNotFoundError&) {
                found = false;
            }
            views.push_back({caller, found, proxy->lookingUp(name), proxy->cachedChannel(name) != nullptr});
            co_return Json();
        };
        t.startLoop();
        EXPECT_FALSE(t.proxy->lookingUp(name));
        std::vector<std::future<Outcome>> calls;
        for (int caller = 1; caller <= 3; ++caller) calls.push_back(t.start(call(caller)));
        ASSERT_TRUE(t.runUntil([&] { return t.mainSys->size() == 1; }));
        t.proxy->io().poll();
        EXPECT_TRUE(t.proxy->lookingUp(name));
        EXPECT_EQ(t.proxy->cachedChannel(name), nullptr);

        const ThreadMessage lookUp = drain(*t.mainSys).at(0);
        ThreadChannel* answer = c.registered ? otherSys.get() : lookUp.channel;  // the asker's own: unknown
        t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, answer, name, lookUp.callbackId));
        for (auto& f : calls) ASSERT_TRUE(t.runUntilReady(f));
        EXPECT_EQ(views, c.views);
        EXPECT_FALSE(t.proxy->lookingUp(name));
        EXPECT_EQ(t.proxy->cachedChannel(name), c.registered ? otherSys.get() : nullptr);
        EXPECT_EQ(t.mainSys->size(), 0u);
    }
}

TEST(ThreadProxyLoop, LookUpAnswerWithoutPendingIdStillFillsTheCache) {
    LoneProxy t;
    auto webSys = newThreadChannel(0);
    t.sys->write(sysMessage(SysMessageKind::GET_NAME_REP, webSys.get(), "web", 42));
    t.startLoop();
    ASSERT_TRUE(t.runUntil([&] { return t.proxy->cached("web"); }));
    auto emitted = t.start(sent(t.proxy->send("web", "hi")));
    ASSERT_TRUE(t.runUntilReady(emitted));
    EXPECT_EQ(webSys->size(), 1u);
    EXPECT_EQ(t.mainSys->size(), 0u);
}

TEST(ThreadProxyLoop, RequestsAreAnsweredIntoTheAskersChannel) {
    LoneProxy t;
    auto asker = newThreadChannel(0);
    t.proxy->on("echo", echo);
    t.proxy->on("nothing", [](Json) -> asio::awaitable<void> { co_return; });
    t.startLoop();
    t.sys->write(plain(ThreadMessageKind::REQUEST, "echo", Json{{"a", 1}}, asker.get(), 11));
    t.sys->write(plain(ThreadMessageKind::REQUEST, "nothing", "ignored", asker.get(), 12));
    t.sys->write(plain(ThreadMessageKind::REQUEST, "later", Json{{"b", 2}}, asker.get(), 13));
    ASSERT_TRUE(t.runUntil([&] { return asker->size() == 3; }));
    auto replies = drain(*asker);
    std::map<std::int64_t, ThreadMessage> byId;
    for (auto& r : replies) byId[r.callbackId] = r;
    for (auto id : {11, 12, 13}) {
        ASSERT_TRUE(byId.count(id));
        EXPECT_EQ(byId[id].kind, ThreadMessageKind::REPLY_SUCCESS);
        EXPECT_EQ(byId[id].channel, t.msg.get());
    }
    EXPECT_EQ(byId[11].json, (Json{{"a", 1}}));
    EXPECT_EQ(byId[11].action, "echo");
    EXPECT_TRUE(byId[12].json.is_null());  // a handler that gives no value
    EXPECT_TRUE(byId[13].json.is_null());  // no handler: the default action answers null
    EXPECT_EQ(byId[13].action, "later");
}

TEST(ThreadProxyLoop, ActionRegisteredLaterTakesOverFromTheDefaultAction) {
    LoneProxy t;
    int calls = 0;
    t.startLoop();
    t.sys->write(plain(ThreadMessageKind::EMIT, "later", nullptr, t.mainSys.get(), 0));
    ASSERT_TRUE(t.runUntil([&] { return t.sys->size() == 0; }));
    t.proxy->io().poll();
    EXPECT_EQ(t.mainSys->size(), 0u);  // an EMIT to the default action leaves no trace
    t.proxy->on("later", [&calls](Json d) { return countCall(&calls, std::move(d)); });
    t.sys->write(plain(ThreadMessageKind::EMIT, "later", nullptr, t.mainSys.get(), 0));
    ASSERT_TRUE(t.runUntil([&] { return calls == 1; }));
    EXPECT_EQ(t.mainSys->size(), 0u);
}

TEST(ThreadProxyLoop, FailingHandlerAnswersFailureAndReportsTheError) {
    LoneProxy t;
    auto asker = newThreadChannel(0);
    t.proxy->on("fail", failing);
    t.proxy->on("throwsAtCall", [](Json) -> asio::awaitable<Json> { throw ValueError("thrown before the future"); });
    t.startLoop();
    testing::internal::CaptureStderr();
    t.sys->write(plain(ThreadMessageKind::REQUEST, "fail", nullptr, asker.get(), 5));
    t.sys->write(plain(ThreadMessageKind::REQUEST, "throwsAtCall", nullptr, asker.get(), 6));
    t.sys->write(plain(ThreadMessageKind::EMIT, "fail", nullptr, asker.get(), 0));
    bool answered = t.runUntil([&] { return asker->size() == 2; });
    t.proxy->io().poll();
    std::string err = testsupport::capturedStderr();
    ASSERT_TRUE(answered);
    auto replies = drain(*asker);
    EXPECT_EQ(replies[0].kind, ThreadMessageKind::REPLY_FAIL);
    EXPECT_EQ(replies[0].action, "broken thing");
    EXPECT_EQ(replies[0].json, "fail");
    EXPECT_EQ(replies[0].callbackId, 5);
    EXPECT_EQ(replies[0].channel, t.msg.get());
    EXPECT_EQ(replies[1].action, "thrown before the future");
    EXPECT_EQ(replies[1].json, "throwsAtCall");
    // Each failure is raised again in the event loop (the REQUEST's after its reply): one line each.
    EXPECT_THAT(err, HasSubstr("thread main: unhandled error: broken thing\n"));
    EXPECT_THAT(err, HasSubstr("thread main: unhandled error: thrown before the future\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

// A refusal that the handler reported itself is answered like any failure and not raised again;
// the same refusal of a one-way message, which nobody is told of, is raised again.
TEST(ThreadProxyLoop, RefusedRequestIsAnsweredWithoutBeingRaisedAgain) {
    LoneProxy t;
    auto asker = newThreadChannel(0);
    t.proxy->on("refuse", [](Json) -> asio::awaitable<Json> {
        throw RequestRefusedError("not now");
        co_return Json();
    });
    t.startLoop();
    testing::internal::CaptureStderr();
    t.sys->write(plain(ThreadMessageKind::REQUEST, "refuse", nullptr, asker.get(), 3));
    const bool answered = t.runUntil([&] { return asker->size() == 1; });
    t.proxy->io().poll();
    const std::string requestErr = testsupport::capturedStderr();
    ASSERT_TRUE(answered);
    const ThreadMessage reply = drain(*asker).at(0);
    EXPECT_EQ(reply.kind, ThreadMessageKind::REPLY_FAIL);
    EXPECT_EQ(reply.action, "not now");
    EXPECT_EQ(reply.json, "refuse");
    EXPECT_EQ(requestErr, "");

    testing::internal::CaptureStderr();
    t.sys->write(plain(ThreadMessageKind::EMIT, "refuse", nullptr, asker.get(), 0));
    t.runUntil([&] { return t.sys->size() == 0; });
    t.proxy->io().poll();
    EXPECT_EQ(testsupport::capturedStderr(), "thread main: unhandled error: not now\n");
}

// A handler done at once answers without a coroutine; one that has to wait answers through its
// awaitable; a failure, thrown or given by the awaitable, answers as any handler's does. A counted
// message is in flight until its answer, whichever way it came.
TEST(ThreadProxyLoop, PromptHandlerAnswersAtOnceOrOnceItsAwaitableEnds) {
    LoneProxy t;
    auto asker = newThreadChannel(0);
    t.proxy->countInFlight("prompt", 0);
    t.proxy->onPrompt("prompt", [](Json d) -> std::variant<Json, asio::awaitable<Json>> {
        const std::string how = d["how"];
        if (how == "now") return Json{{"answered", "now"}};
        if (how == "throw") throw ValueError("thrown at once");
        if (how == "fail") return failing(std::move(d));
        return echo(Json{{"answered", "later"}});
    });
    t.startLoop();
    testing::internal::CaptureStderr();
    int id = 0;
    for (const char* how : {"now", "later", "throw", "fail"}) {
        t.sys->write(plain(ThreadMessageKind::REQUEST, "prompt", Json{{"how", how}}, asker.get(), ++id));
    }
    const bool answered = t.runUntil([&] { return asker->size() == 4 && t.sys->inFlight() == 0; });
    t.proxy->io().poll();
    const std::string err = testsupport::capturedStderr();
    ASSERT_TRUE(answered) << t.sys->inFlight();
    std::map<std::int64_t, ThreadMessage> byId;
    for (auto& r : drain(*asker)) byId[r.callbackId] = r;
    EXPECT_EQ(byId[1].kind, ThreadMessageKind::REPLY_SUCCESS);
    EXPECT_EQ(byId[1].json, (Json{{"answered", "now"}}));
    EXPECT_EQ(byId[1].action, "prompt");
    EXPECT_EQ(byId[1].channel, t.msg.get());
    EXPECT_EQ(byId[2].kind, ThreadMessageKind::REPLY_SUCCESS);
    EXPECT_EQ(byId[2].json, (Json{{"answered", "later"}}));
    EXPECT_EQ(byId[3].kind, ThreadMessageKind::REPLY_FAIL);
    EXPECT_EQ(byId[3].action, "thrown at once");
    EXPECT_EQ(byId[4].kind, ThreadMessageKind::REPLY_FAIL);
    EXPECT_EQ(byId[4].action, "broken thing");
    EXPECT_THAT(err, HasSubstr("unhandled error: thrown at once\n"));
    EXPECT_THAT(err, HasSubstr("unhandled error: broken thing\n"));
}

TEST(ThreadProxyLoop, FailureReplyBecomesResponseError) {
    LoneProxy t;
    auto peer = newThreadChannel(0);
    t.startLoop();
    auto asked = t.start(t.proxy->ask(peer.get(), "restart", nullptr));
    ASSERT_TRUE(t.runUntil([&] { return peer->size() == 1; }));
    auto request = drain(*peer).at(0);
    t.msg->write(newFailureMessage(*t.proxy, "radio is gone", "restart", request.callbackId));
    ASSERT_TRUE(t.runUntilReady(asked));
    Outcome out = asked.get();
    auto error = out.errorAs<ResponseError>();
    ASSERT_TRUE(error) << out.errorText();
    EXPECT_STREQ(error->what(), "Failure response");
    EXPECT_EQ(error->remoteMessage, "radio is gone");
    EXPECT_EQ(error->action, "restart");
    EXPECT_STREQ(error->kind(), "ResponseError");
}

TEST(ThreadProxyLoop, UnknownSystemActionIsReportedAndTheLoopGoesOn) {
    LoneProxy t;
    int calls = 0;
    t.proxy->on("after", [&calls](Json d) { return countCall(&calls, std::move(d)); });
    t.sys->write(plain(ThreadMessageKind::SYS, "REBOOT", nullptr, nullptr, 1));
    t.sys->write(plain(static_cast<ThreadMessageKind>(9), "odd kind", nullptr, nullptr, 1));
    t.sys->write(plain(ThreadMessageKind::EMIT, "after", nullptr, nullptr, 0));
    testing::internal::CaptureStderr();
    t.startLoop();
    bool handled = t.runUntil([&] { return calls == 1; });
    std::string err = testsupport::capturedStderr();
    EXPECT_TRUE(handled);
    EXPECT_EQ(err, "thread main: unhandled error: Unknown system action REBOOT\n");
}

TEST(ThreadProxyLoop, SecondPollFailsAndMessagesAreHandledOnce) {
    LoneProxy t;
    int calls = 0;
    t.proxy->on("count", [&calls](Json d) { return countCall(&calls, std::move(d)); });
    t.startLoop();
    auto second = t.start(sent(t.proxy->poll(std::chrono::milliseconds(3))));
    ASSERT_TRUE(t.runUntilReady(second));
    Outcome out = second.get();
    auto error = out.errorAs<PollConflictError>();
    ASSERT_TRUE(error) << out.errorText();
    EXPECT_STREQ(error->what(), "ThreadProxy is already started");
    EXPECT_EQ(error->threadName, "worker");
    for (int i = 0; i < 5; ++i) t.sys->write(plain(ThreadMessageKind::EMIT, "count", nullptr, nullptr, 0));
    ASSERT_TRUE(t.runUntil([&] { return calls == 5; }));
    t.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 5);
}

TEST(ThreadProxyLoop, StopEndsTheLoopAndCompletesItsFuture) {
    LoneProxy t;
    auto loop = t.start(sent(t.proxy->poll(std::chrono::milliseconds(3))));
    EXPECT_TRUE(t.proxy->active());
    t.proxy->stop();
    ASSERT_TRUE(t.runUntilReady(loop));
    EXPECT_EQ(loop.get().value, "sent");
    EXPECT_FALSE(t.proxy->active());
}

TEST(ThreadProxyOn, ConflictIsCheckedBeforeAnEmptyHandler) {
    LoneProxy t;
    t.proxy->on("taken", echo);
    struct Row {
        std::string action;
        ThreadActionHandler handler;
        std::string text;
        std::string kind;
    };
    for (const Row& row : {Row{"taken", echo, "Action taken has already defined", "ActionConflictError"},
                           Row{"taken", nullptr, "Action taken has already defined", "ActionConflictError"},
                           Row{"free", nullptr, "Handler cannot be nil", "HandlerIsNilError"}}) {
        try {
            t.proxy->on(row.action, row.handler);
            ADD_FAILURE() << "no error for " << row.action;
        } catch (const ThreadProxyError& e) {
            EXPECT_EQ(e.what(), row.text);
            EXPECT_EQ(e.kind(), row.kind);
        }
    }
    try {
        t.proxy->on("taken", echo);
    } catch (const ActionConflictError& e) {
        EXPECT_EQ(e.threadName, "worker");
        EXPECT_EQ(e.action, "taken");
    }
    // "free" is still free after the refused empty handler.
    EXPECT_NO_THROW(t.proxy->on("free", echo));
}

TEST(ThreadProxySend, FullBoundedChannelRefusesSendAndAsk) {
    LoneProxy t;
    auto full = newThreadChannel(1);
    full->write(plain(ThreadMessageKind::EMIT, "filler", nullptr, nullptr, 0));
    t.startLoop();
    auto emitted = t.start(sent(t.proxy->send(full.get(), "newpkt", Json{{"size", 3}})));
    auto asked = t.start(t.proxy->ask(full.get(), "listSession", Json{1, 2}));
    ASSERT_TRUE(t.runUntilReady(emitted));
    ASSERT_TRUE(t.runUntilReady(asked));
    for (auto [out, action, data] : {std::tuple{emitted.get(), "newpkt", Json{{"size", 3}}},
                                     std::tuple{asked.get(), "listSession", Json{1, 2}}}) {
        auto error = out.errorAs<MessageUndeliveredError>();
        ASSERT_TRUE(error) << out.errorText();
        EXPECT_STREQ(error->what(), "Failed to send message to target");
        EXPECT_EQ(error->action, action);
        EXPECT_EQ(error->threadName, "worker");
        EXPECT_EQ(error->data, data);
    }
    EXPECT_EQ(full->size(), 1u);
}
