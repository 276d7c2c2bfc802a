// Starting the concentrator over a scripted library, on an event loop run by the test: the retries
// with a hard reset before each, the settings read meanwhile, "restart" and what it replies,
// "stop", and a start that cannot begin. Pauses are shortened; the reset's own steps are not.
#include "sx1301/concentrator_starter.h"

#include "fake_concentrator.h"
#include "support/process.h"
#include "support/stdout_capture.h"
#include "support/sx1301_section.h"
#include "support/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tavrin::sx1301;
using namespace std::chrono_literals;
using sx1301test::FakeConcentrator;
using tavrin::utils::Json;
using testsupport::countOf;

namespace asio = boost::asio;

namespace {

// The writes of one hard reset of GPIO 25 under "/gpio".
const std::vector<std::string> kResetOf25 = {"/gpio/export=25",        "/gpio/gpio25/direction=out",
                                             "/gpio/gpio25/value=0",   "/gpio/gpio25/value=1",
                                             "/gpio/gpio25/value=0",   "/gpio/unexport=25"};

// A configuration whose radio section is the full one (reset line GPIO 25), with `clksrc`.
Json configuration(int clksrc = 1) {
    Json conf = {{"SX1301_conf", tavrin::utils::parseJson(testsupport::kFullSx1301Section)}};
    conf["SX1301_conf"]["clksrc"] = clksrc;
    return conf;
}

asio::awaitable<Json> given(Json conf) { co_return conf; }

asio::awaitable<Json> unanswered(std::string why) {
    throw std::runtime_error(why);
    co_return Json();
}

// Options with the pauses shortened and the GPIO folder "/gpio".
StarterOptions shortPauses() { return StarterOptions{.gpioDir = "/gpio", .restartPause = 30ms, .retryPause = 20ms}; }

class StarterTest : public testing::Test {
protected:
    void TearDown() override { out.restore(); }

    // Runs the event loop until `done`, at most `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (io.stopped()) io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }
    // Runs the event loop until nothing is left to do: no attempt goes on.
    bool runOut() {
        if (io.stopped()) io.restart();
        io.run_for(20s);
        return io.stopped();
    }
    void startWith(ConcentratorStarter& starter, asio::awaitable<Json> conf) {
        asio::co_spawn(io, starter.startWith(std::move(conf)), asio::detached);
    }
    // The reply of "restart", once it came.
    std::optional<Json> restart(ConcentratorStarter& starter, const std::function<void()>& meanwhile = [] {}) {
        std::optional<Json> reply;
        asio::co_spawn(io, starter.restart(), [&reply](std::exception_ptr e, Json r) {
            if (e) std::rethrow_exception(e);
            reply = std::move(r);
        });
        meanwhile();
        if (!runUntil([&] { return reply.has_value(); })) return std::nullopt;
        return reply;
    }
    std::size_t linesWith(const std::string& line) const { return countOf(out.text(), line + "\n"); }

    const std::string retry = "ERROR: failed to start concentrator. Retry in 20 ms...";
    asio::io_context io;
    testsupport::StdoutCapture out;
};

}  // namespace

// Each attempt after a failed one follows a hard reset of the reset line; the settings are pushed
// into the library once. The owner hears of the run.
TEST_F(StarterTest, FailedStartsAreRetriedAfterAResetUntilOneRuns) {
    FakeConcentrator library;
    library.startResults = {-1, -1, 0};
    std::vector<uint64_t> runs;
    StarterOptions options = shortPauses();
    options.running = [&runs](uint64_t run) { runs.push_back(run); };
    ConcentratorStarter starter(io.get_executor(), library.bind(), options);
    const auto begin = std::chrono::steady_clock::now();
    startWith(starter, given(configuration()));
    ASSERT_TRUE(runUntil([&] { return linesWith(retry) == 1; }));
    EXPECT_FALSE(starter.started());
    EXPECT_FALSE(starter.takesSends());
    EXPECT_EQ(starter.downReason(), "the concentrator does not start; retrying every 20 ms");
    ASSERT_TRUE(runUntil([&] { return starter.started(); }));
    // Two pauses and two resets of 400 ms each.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2 * (20ms + 400ms));

    std::vector<std::string> expected = {"apply", "start -1"};
    expected.insert(expected.end(), kResetOf25.begin(), kResetOf25.end());
    expected.push_back("start -1");
    expected.insert(expected.end(), kResetOf25.begin(), kResetOf25.end());
    expected.push_back("start 0");
    EXPECT_EQ(library.calls, expected);
    ASSERT_EQ(library.applied.size(), 1u);
    EXPECT_EQ(library.applied[0].board.clksrc, 1);
    EXPECT_EQ(testsupport::linesOf(out.text()).back(), "INFO: concentrator started");
    EXPECT_EQ(linesWith(retry), 2u);
    EXPECT_EQ(runs, std::vector<uint64_t>{1});
    EXPECT_EQ(starter.run(), 1u);
    EXPECT_TRUE(starter.takesSends());
    EXPECT_EQ(starter.downReason(), "");
    EXPECT_TRUE(runOut()) << "attempts go on after the start";
}

// The lines and the reason say the pause as it is: 3 s in service.
TEST_F(StarterTest, TheRetryLinesSayThePause) {
    FakeConcentrator library;
    library.laterStarts = -1;
    ConcentratorStarter starter(io.get_executor(), library.bind(), StarterOptions{.gpioDir = "/gpio"});
    startWith(starter, given(configuration()));
    ASSERT_TRUE(runUntil([&] { return library.count("start -1") == 1; }));
    EXPECT_EQ(linesWith("ERROR: failed to start concentrator. Retry in 3 seconds..."), 1u);
    EXPECT_EQ(starter.downReason(), "the concentrator does not start; retrying every 3 s");
    starter.stop();
}

// A reset that fails is one line for each run of failed resets; the attempts go on without it.
TEST_F(StarterTest, FailingResetIsOneLineAndTheAttemptsGoOn) {
    FakeConcentrator library;
    library.startResults = {-1, -1, -1, -1, 0};
    int exports = 0;
    // The export fails at the first two resets and the fourth.
    library.gpioOpens = [&exports](const std::string& path) {
        if (path != "/gpio/export") return true;
        ++exports;
        return exports == 3;
    };
    ConcentratorStarter starter(io.get_executor(), library.bind(), shortPauses());
    startWith(starter, given(configuration()));
    ASSERT_TRUE(runUntil([&] { return starter.started(); }));
    EXPECT_EQ(library.count("start -1"), 4u);
    EXPECT_EQ(linesWith("ERROR: concentrator reset failed: cannot open: /gpio/export; the start is retried every 20 ms "
                        "without it"),
              2u)
        << out.text();
    EXPECT_EQ(library.count("/gpio/gpio25/direction=out"), 1u);
}

// Settings that "reload" reads while the start is retried are applied before the next attempt,
// once; settings the reader refuses are not.
TEST_F(StarterTest, SettingsReadDuringTheRetriesAreAppliedBeforeTheNextAttempt) {
    FakeConcentrator library;
    library.laterStarts = -1;
    ConcentratorStarter starter(io.get_executor(), library.bind(), shortPauses());
    startWith(starter, given(configuration(1)));
    ASSERT_TRUE(runUntil([&] { return linesWith(retry) == 1; }));
    Json unreadable = configuration();
    unreadable["SX1301_conf"]["radio_0"]["freq"] = "923600000";
    starter.reload(unreadable);
    EXPECT_EQ(countOf(out.text(), "ERROR: radio settings not taken: SX1301_conf.radio_0.freq \"923600000\""), 1u);
    ASSERT_TRUE(runUntil([&] { return library.count("start -1") == 3; }));
    EXPECT_EQ(library.count("apply"), 1u);

    starter.reload(configuration(0));
    library.laterStarts = 0;
    ASSERT_TRUE(runUntil([&] { return starter.started(); }));
    ASSERT_EQ(library.applied.size(), 2u);
    EXPECT_EQ(library.applied[1].board.clksrc, 0);
    // Applied after the reset, just before the attempt that ran.
    ASSERT_GE(library.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(library.calls.end() - 3, library.calls.end()),
              (std::vector<std::string>{"/gpio/unexport=25", "apply", "start 0"}));
}

// A stop ends the attempts; so does a "restart", which makes its own.
TEST_F(StarterTest, StopOrRestartTakesOverFromTheRetries) {
    for (bool withRestart : {false, true}) {
        SCOPED_TRACE(withRestart ? "restart" : "stop");
        FakeConcentrator library;
        library.laterStarts = -1;
        ConcentratorStarter starter(io.get_executor(), library.bind(), shortPauses());
        startWith(starter, given(configuration()));
        ASSERT_TRUE(runUntil([&] { return library.count("start -1") == 2; }));
        if (withRestart) {
            library.laterStarts = 0;
            EXPECT_EQ(restart(starter), Json({{"state", "running"}}));
        } else {
            starter.stop();
            EXPECT_EQ(starter.downReason(), "stopped");
        }
        const std::size_t calls = library.calls.size();
        EXPECT_TRUE(runOut());
        EXPECT_EQ(library.calls.size(), calls) << "an attempt after it";
        EXPECT_EQ(starter.started(), withRestart);
        EXPECT_EQ(library.count("start 0"), withRestart ? 1u : 0u);
    }
}

// "restart" replies with what came of its first attempt, or why the settings were not taken.
// Between its stop and its first attempt, sends are still taken.
TEST_F(StarterTest, RestartRepliesWhatCameOfIt) {
    struct Row {
        std::string name;
        std::function<void(FakeConcentrator&, ConcentratorStarter&)> before;
        Json reply;
        std::vector<std::string> calls;  // those of the restart
        bool started;
        std::string downReason;
        uint64_t run;
    } rows[] = {
        {"running", [](FakeConcentrator&, ConcentratorStarter&) {}, Json{{"state", "running"}},
         {"stop", "apply", "start 0"}, true, "", 2},
        {"refused by the library",
         [](FakeConcentrator& f, ConcentratorStarter&) { f.applyRefusal = "ERROR: invalid configuration for radio 0"; },
         Json{{"state", "refused"}, {"reason", "invalid configuration for radio 0"}}, {"stop", "apply"}, false,
         "invalid configuration for radio 0", 1},
        {"refused by the reader",
         [](FakeConcentrator&, ConcentratorStarter& s) {
             Json conf = configuration();
             conf["SX1301_conf"].erase("radio_1");
             s.reload(conf);
         },
         Json{{"state", "refused"}, {"reason", "SX1301_conf.radio_1 missing: an object expected"}}, {}, true, "", 1},
        {"not started", [](FakeConcentrator& f, ConcentratorStarter&) { f.startResults = {-1}; },
         Json{{"state", "not started"}, {"reason", "lgw_start returned -1"}}, {"stop", "apply", "start -1"}, false,
         "the concentrator does not start; retrying every 20 ms", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeConcentrator library;
        std::size_t stops = 0;
        StarterOptions options = shortPauses();
        options.stopped = [&stops] { ++stops; };
        ConcentratorStarter starter(io.get_executor(), library.bind(), options);
        startWith(starter, given(configuration()));
        ASSERT_TRUE(runUntil([&] { return starter.started(); }));
        row.before(library, starter);
        const std::size_t before = library.calls.size();
        const std::optional<Json> reply = restart(starter, [&] {
            if (row.calls.empty()) return;
            ASSERT_TRUE(runUntil([&] { return library.count("stop") == 1; }));
            EXPECT_FALSE(starter.started());
            EXPECT_TRUE(starter.takesSends());
        });
        EXPECT_EQ(reply, row.reply);
        EXPECT_EQ(std::vector<std::string>(library.calls.begin() + static_cast<std::ptrdiff_t>(before), library.calls.end()),
                  row.calls);
        EXPECT_EQ(stops, row.calls.empty() ? 0u : 1u);
        EXPECT_EQ(starter.started(), row.started);
        EXPECT_EQ(starter.takesSends(), row.started);
        EXPECT_EQ(starter.downReason(), row.downReason);
        EXPECT_EQ(starter.run(), row.run);
        if (row.name == "not started") {
            // The attempts go on after the reply.
            ASSERT_TRUE(runUntil([&] { return starter.started(); }));
            EXPECT_EQ(library.count("start 0"), 2u);
        }
        EXPECT_TRUE(runOut());
    }
}

// A start that cannot begin ends in one line; the concentrator stays down with the reason, and a
// "reload" with a "restart" mends it.
TEST_F(StarterTest, StartThatCannotBeginLeavesTheReasonAndCanBeMended) {
    struct Row {
        std::string name;
        std::function<asio::awaitable<Json>()> configuration;
        std::optional<std::string> applyRefusal;
        std::string line;
    } rows[] = {
        {"no configuration", [] { return unanswered("no reply from main"); }, std::nullopt, "ERROR: no reply from main"},
        {"no section", [] { return given(Json{{"gateway_conf", Json::object()}}); }, std::nullopt,
         "ERROR: field SX1301_conf is requried"},
        {"refused by the library", [] { return given(configuration()); }, "ERROR: Failed to configure board",
         "ERROR: Failed to configure board"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeConcentrator library;
        library.applyRefusal = row.applyRefusal;
        ConcentratorStarter starter(io.get_executor(), library.bind(), shortPauses());
        const std::size_t before = linesWith(row.line);
        startWith(starter, row.configuration());
        EXPECT_TRUE(runOut());
        EXPECT_EQ(linesWith(row.line), before + 1);
        EXPECT_EQ(starter.downReason(), row.line.substr(7));
        EXPECT_FALSE(starter.takesSends());
        EXPECT_EQ(library.count("start 0") + library.count("start -1"), 0u);

        library.applyRefusal.reset();
        starter.reload(configuration());
        EXPECT_EQ(restart(starter), Json({{"state", "running"}}));
        EXPECT_TRUE(starter.started());
    }
}
