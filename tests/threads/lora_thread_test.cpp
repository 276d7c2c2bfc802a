// The "lora" thread between a real main thread and a recording "worker", driving the stand-in
// concentrator: received frames, transmissions, start retries with resets, the four actions and
// the start-up failures. Log lines are read from the process's own standard output, redirected
// into a file for the duration of each test.
#include "threads/lora_thread.h"

#include "lorawan/downlink.h"
#include "support/fake_gpio.h"
#include "support/json_recorder.h"
#include "support/sim_knobs.h"
#include "support/stdout_capture.h"
#include "support/text.h"
#include "support/thread_bus.h"
#include "sx1301/radio_json.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;

using namespace std::chrono_literals;
using namespace tavrin::threadproxy;
using namespace tavrin::threads;
using namespace tavrin::utils;
using testsupport::countOf;
using testsupport::exampleConf;
using testsupport::FakeGpioDir;
using testsupport::JsonRecorder;
using testsupport::linesOf;
using testsupport::StdoutCapture;
using tp_test::eventually;
using tp_test::Outcome;

namespace {

// Whether the lines appear in this order (other lines may come between them).
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        auto at = text.find(line + "\n", from);
        if (at == std::string::npos) return false;
        from = at + line.size() + 1;
    }
    return true;
}

using simtest::readJsonLines;

std::vector<Json> callsNamed(const std::string& path, const std::string& call) {
    std::vector<Json> out;
    for (auto& line : readJsonLines(path))
        if (line["call"] == call) out.push_back(line);
    return out;
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" of the stand-in's logs, as microseconds since 1970.
int64_t simTimeUs(const Json& line) {
    std::tm tm{};
    int micro = 0;
    std::sscanf(line["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micro);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm)) * 1000000 + micro;
}

int64_t wallClockUs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Json packetJson(Bytes payload) {
    return toJson(LoraWanPacket::lora(std::move(payload), 14, 923200000, true, Bandwidth::BW_125,
                                      SpreadingFactor::SF_7, CodeRate::CR_4_5));
}

std::string frameDatagram(int n) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X", n / 256, n % 256);
    return std::string(R"({"freq_hz":868100000,"payload":")") + hex + "\"}";
}

// A join request's shape (23 bytes, message type 0) numbered `n`, stamped `countUs` when given.
std::string joinDatagram(int n, std::optional<uint32_t> countUs = std::nullopt) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "00%04X%040X", n, 0);
    std::string datagram = std::string(R"({"payload":")") + hex + "\"";
    if (countUs) datagram += ",\"count_us\":" + std::to_string(*countUs);
    return datagram + "}";
}

// Why a "send" was refused ("" when the packet was queued).
std::string refusal(const Outcome& outcome) {
    if (outcome.error) return "failed: " + outcome.errorText();
    if (outcome.value.is_null()) return "";
    return outcome.value.value("refused", "reply " + outcome.value.dump());
}

// The two payload bytes that `frameDatagram` put in.
int frameNumber(const Json& frame) { return frame["payload"][0].get<int>() * 256 + frame["payload"][1].get<int>(); }

class LoraThread : public testing::Test {
protected:
    void SetUp() override { out_ = std::make_unique<StdoutCapture>(dir + "/stdout"); }

    void TearDown() override {
        stopThreads();
        sim_.reset();
        out_->restore();  // shows what it caught when the test failed
        testsupport::removeTree(dir);
    }

    // The stand-in's knobs (its files always in the test folder); the receive socket opens at once.
    void simulate(std::map<std::string, std::string> knobs = {}) {
        knobs.emplace("LORAGW_SIM_RX_PORT", "0");
        knobs.emplace("LORAGW_SIM_TX_FILE", txFile);
        knobs.emplace("LORAGW_SIM_CALL_LOG", callLog);
        sim_.reset();
        sim_ = std::make_unique<simtest::SimKnobs>(knobs);
    }

    // A main thread answering "conf" with `conf`, a recording "worker" and the real "lora".
    void startThreads(Json conf, const std::string& gpioDir) {
        if (!sim_) simulate();
        bus_ = std::make_unique<tp_test::Bus>(std::move(conf));
        JsonRecorder* rec = &recorder;
        bus_->addThread("worker", [rec](ThreadProxy& p) {
            p.on("newpkt", [rec](Json frame) { return testsupport::record(rec, std::move(frame)); });
        });
        bus_->mainProxy().createThread("lora", [gpioDir](std::shared_ptr<ThreadProxy> p) {
            loraMainWith(std::move(p), LoraThreadOptions{gpioDir});
        });
        bus_->start();
    }
    void startThreads(Json conf) { startThreads(std::move(conf), dir + "/no-gpio"); }

    void stopThreads() { bus_.reset(); }

    // A request from "main" to "lora"; its outcome once answered.
    std::future<Outcome> ask(const std::string& action, Json data = nullptr) {
        return tp_test::onThread(bus_->mainProxy(), [action, data](ThreadProxy& p) { return p.ask("lora", action, data); });
    }
    // "send" asked of "lora", as the worker does: the outcome once the packet is queued or refused.
    Outcome askSend(Json packet) {
        auto f = ask("send", std::move(packet));
        EXPECT_TRUE(tp_test::ready(f));
        return f.get();
    }
    // A one-way message from "main" to "lora"; true once it is in the thread's channel.
    bool send(const std::string& action, Json data = nullptr) {
        auto done = tp_test::onThread(bus_->mainProxy(), [action, data](ThreadProxy& p) {
            return tp_test::sent(p.send("lora", action, data));
        });
        return tp_test::ready(done) && !done.get().error;
    }

    std::string output() const { return out_->text(); }
    bool waitForLine(const std::string& line, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return countOf(output(), line + "\n") >= count; }, limit);
    }
    bool waitForFrames(std::size_t count) {
        return eventually([&] { return recorder.size() >= count; });
    }
    void inject(const std::string& datagram) { simtest::injectDatagram(sim_->port, datagram); }

    const std::string dir = testsupport::makeTempDir();
    const std::string txFile = dir + "/tx.jsonl";
    const std::string callLog = dir + "/calls.jsonl";
    JsonRecorder recorder;  // outlives the threads

private:
    std::unique_ptr<StdoutCapture> out_;
    std::unique_ptr<simtest::SimKnobs> sim_;
    std::unique_ptr<tp_test::Bus> bus_;
};

TEST_F(LoraThread, ReceivedFramesReachTheWorkerInOrderWithEveryMember) {
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    EXPECT_TRUE(std::regex_search(output(), std::regex("(^|\n)LoRa thread started threadId=[0-9]+\n")));

    const auto injected = std::chrono::steady_clock::now();
    inject(R"({"freq_hz":868100000,"if_chain":2,"status":16,"count_us":123456,"rf_chain":1,"modulation":16,)"
           R"("bandwidth":3,"datarate":128,"coderate":1,"rssi":-80.5,"snr":7.25,"snr_min":5.0,"snr_max":9.5,)"
           R"("crc":4660,"size":3,"payload":"010203"})");
    inject(frameDatagram(2));
    inject(frameDatagram(3));
    ASSERT_TRUE(waitForFrames(3));

    std::vector<Json> frames = recorder.snapshot();
    // Each frame says when the thread read it (join answers are timed from it), then the record.
    for (const Json& frame : frames) {
        const std::optional<std::chrono::steady_clock::time_point> readAt = tavrin::sx1301::frameReadAt(frame);
        ASSERT_TRUE(readAt.has_value()) << frame.dump();
        EXPECT_GE(*readAt, injected);
        EXPECT_LE(*readAt, std::chrono::steady_clock::now());
    }
    frames[0].erase("read_at_steady_ns");
    Json payload = Json::array();
    for (int i = 0; i < 256; ++i) payload.push_back(i < 3 ? i + 1 : 0);
    Json expected = {{"freq_hz", 868100000}, {"if_chain", 2},  {"status", 16},     {"count_us", 123456},
                     {"rf_chain", 1},        {"modulation", 16}, {"bandwidth", 3}, {"datarate", 128},
                     {"coderate", 1},        {"rssi", -80.5},  {"snr", 7.25},      {"snr_min", 5.0},
                     {"snr_max", 9.5},       {"crc", 4660},    {"size", 3},        {"payload", payload}};
    EXPECT_EQ(frames[0], expected);  // members compared in order
    EXPECT_TRUE(frames[0]["rssi"].is_number_float());
    EXPECT_EQ(frameNumber(frames[1]), 2);
    EXPECT_EQ(frameNumber(frames[2]), 3);
    EXPECT_EQ(frames[2]["payload"].size(), 256u);
}

TEST_F(LoraThread, BurstLongerThanOneReceiveCallArrivesWholeAndInOrder) {
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    for (int n = 0; n < 40; ++n) inject(frameDatagram(n));
    ASSERT_TRUE(waitForFrames(40));
    std::vector<int> numbers;
    for (const auto& frame : recorder.snapshot()) numbers.push_back(frameNumber(frame));
    std::vector<int> expected;
    for (int n = 0; n < 40; ++n) expected.push_back(n);
    EXPECT_EQ(numbers, expected);
}

// Stopped, the thread refuses sends: nothing would send them. During the pause of a restart they
// are queued and go out after the start, in order, each once the transmitter is free; reception
// does not wait for them. Frames that came while the concentrator was stopped were not received.
TEST_F(LoraThread, SendsAreRefusedWhileStoppedAndQueuedDuringARestart) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "300"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    auto stopped = ask("stop");
    ASSERT_TRUE(tp_test::ready(stopped));
    EXPECT_EQ(stopped.get().value, nullptr);
    EXPECT_TRUE(inOrder(output(), {"INFO: concentrator started", "INFO: concentrator stopped"}));
    EXPECT_EQ(refusal(askSend(packetJson({0xA0}))), "radio not started: stopped");
    EXPECT_TRUE(waitForLine("ERROR: Tx A0 refused: radio not started: stopped"));

    // Asked behind the restart, all at once: they reach the thread during its pause.
    auto restarted = ask("restart");
    std::vector<std::future<Outcome>> queued;
    for (Bytes payload : {Bytes{0xA1}, Bytes{0xA2, 0xB2}, Bytes{0xA3}}) queued.push_back(ask("send", packetJson(payload)));
    inject(frameDatagram(6));
    for (auto& q : queued) {
        ASSERT_TRUE(tp_test::ready(q));
        EXPECT_EQ(refusal(q.get()), "");
    }
    ASSERT_TRUE(tp_test::ready(restarted));
    EXPECT_FALSE(restarted.get().error);
    inject(frameDatagram(7));
    inject(frameDatagram(8));
    ASSERT_TRUE(waitForFrames(2));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 3; }));
    ASSERT_TRUE(eventually([&] { return callsNamed(callLog, "lgw_send").size() >= 3; }));  // logged after

    // Nothing went out before the concentrator started again.
    std::vector<std::string> calls;
    for (const auto& line : readJsonLines(callLog)) {
        const std::string call = line["call"].get<std::string>();
        if (call == "lgw_start" || call == "lgw_stop" || call == "lgw_send") calls.push_back(call);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"lgw_start", "lgw_stop", "lgw_stop", "lgw_start", "lgw_send",
                                               "lgw_send", "lgw_send"}));
    std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[0]["payload"], "A1");
    EXPECT_EQ(tx[1]["payload"], "A2B2");
    EXPECT_EQ(tx[2]["payload"], "A3");
    // Each transmission is followed until the transmitter is free before the next one ...
    EXPECT_GE(simTimeUs(tx[1]) - simTimeUs(tx[0]), 299000);
    EXPECT_GE(simTimeUs(tx[2]) - simTimeUs(tx[1]), 299000);
    // ... while frames come in: they do not wait for the queue.
    EXPECT_LT(wallClockUs(recorder.wallArrival(1)), simTimeUs(tx[1]));
    std::vector<int> numbers;
    for (const auto& frame : recorder.snapshot()) numbers.push_back(frameNumber(frame));
    EXPECT_EQ(numbers, (std::vector<int>{7, 8}));

    const std::regex sendLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z send ([0-9A-F]+))");
    std::vector<std::string> sent;
    for (const auto& line : linesOf(output())) {
        std::smatch m;
        if (std::regex_match(line, m, sendLine)) sent.push_back(m[1]);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"A1", "A2B2", "A3"}));
    EXPECT_TRUE(inOrder(output(), {"INFO: concentrator stopped", "INFO: concentrator started"}));
}

TEST_F(LoraThread, FailedStartsAreRetriedWithAResetAndTheConfigurationAppliedOnce) {
    simulate({{"LORAGW_SIM_START_FAILURES", "2"}});
    FakeGpioDir gpio(17);
    Json conf = exampleConf();
    conf["SX1301_conf"].erase("BCM_PIN");  // the reset line is then GPIO 17
    auto begin = std::chrono::steady_clock::now();
    startThreads(conf, gpio.dir);
    ASSERT_TRUE(waitForLine("INFO: concentrator started", 1, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 6s);

    const std::string retry = "ERROR: failed to start concentrator. Retry in 3 seconds...";
    EXPECT_EQ(countOf(output(), retry), 2u);
    EXPECT_TRUE(inOrder(output(), {retry, retry, "INFO: concentrator started"}));
    EXPECT_EQ(gpio.written("export"), "1717");
    EXPECT_EQ(gpio.written("gpio17/direction"), "outout");
    EXPECT_EQ(gpio.written("gpio17/value"), "010010");
    EXPECT_EQ(gpio.written("unexport"), "1717");

    EXPECT_EQ(callsNamed(callLog, "lgw_board_setconf").size(), 1u);
    EXPECT_EQ(callsNamed(callLog, "lgw_txgain_setconf").size(), 1u);
    std::vector<int> starts;
    for (const auto& call : callsNamed(callLog, "lgw_start")) starts.push_back(call["result"].get<int>());
    EXPECT_EQ(starts, (std::vector<int>{-1, -1, 0}));
}

// Without a usable reset line (no GPIO folder here) the attempts go on every 3 s: the failed reset
// is one line for the whole run of failures, and the thread answers meanwhile.
TEST_F(LoraThread, StartRetriesGoOnThroughAFailingResetWhileTheThreadAnswers) {
    simulate({{"LORAGW_SIM_START_FAILURES", "3"}});
    startThreads(exampleConf(), dir + "/no-gpio");
    const std::string retry = "ERROR: failed to start concentrator. Retry in 3 seconds...";
    ASSERT_TRUE(waitForLine(retry));
    EXPECT_EQ(refusal(askSend(packetJson({0xD1}))), "radio not started: the concentrator does not start; retrying every 3 s");
    ASSERT_TRUE(waitForLine("INFO: concentrator started", 1, 30s));

    const std::string resetFailed = "ERROR: concentrator reset failed: cannot open: " + dir +
                                    "/no-gpio/export; the start is retried every 3 s without it";
    EXPECT_EQ(countOf(output(), retry + "\n"), 3u);
    EXPECT_EQ(countOf(output(), resetFailed + "\n"), 1u) << output();
    EXPECT_TRUE(inOrder(output(), {retry, resetFailed, retry, retry, "INFO: concentrator started"})) << output();
    std::vector<int> starts;
    for (const auto& call : callsNamed(callLog, "lgw_start")) starts.push_back(call["result"].get<int>());
    EXPECT_EQ(starts, (std::vector<int>{-1, -1, -1, 0}));
    inject(frameDatagram(4));
    ASSERT_TRUE(waitForFrames(1));
}

// A configuration that "reload" reads while the start is retried is applied before the next
// attempt; a "restart" with it, as a console patch makes, takes over the retries and answers once
// the concentrator runs. Here the board's clock comes from radio 0 and the configuration says 1.
TEST_F(LoraThread, ConfigurationReadDuringStartRetriesIsUsedByTheNextAttempt) {
    for (bool withRestart : {false, true}) {
        SCOPED_TRACE(withRestart ? "reload and restart" : "reload");
        std::filesystem::remove(callLog);
        simulate({{"LORAGW_SIM_CLKSRC", "0"}});
        const std::size_t before = output().size();
        startThreads(exampleConf());
        ASSERT_TRUE(eventually([&] { return countOf(output().substr(before), "Retry in 3 seconds") >= 1; }));

        Json mended = exampleConf();
        mended["SX1301_conf"]["clksrc"] = 0;
        ASSERT_TRUE(send("reload", mended));
        if (withRestart) {
            auto restarted = ask("restart");
            ASSERT_TRUE(tp_test::ready(restarted));
            EXPECT_FALSE(restarted.get().error);
        }
        ASSERT_TRUE(eventually([&] { return countOf(output().substr(before), "INFO: concentrator started") == 1; }));

        const std::vector<Json> boards = callsNamed(callLog, "lgw_board_setconf");
        ASSERT_EQ(boards.size(), 2u);
        EXPECT_EQ(boards[0]["clksrc"], 1);
        EXPECT_EQ(boards[1]["clksrc"], 0);
        std::vector<int> starts;
        for (const auto& call : callsNamed(callLog, "lgw_start")) starts.push_back(call["result"].get<int>());
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts.back(), 0);
        EXPECT_EQ(std::count(starts.begin(), starts.end(), 0), 1);
        stopThreads();
    }
}

TEST_F(LoraThread, ReloadTakesEffectAtTheNextRestart) {
    FakeGpioDir gpio(17);
    startThreads(exampleConf(), gpio.dir);
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    const std::size_t before = output().size();

    Json changed = exampleConf();
    changed["SX1301_conf"]["clksrc"] = 0;
    changed["SX1301_conf"]["radio_1"]["enable"] = false;
    changed["SX1301_conf"]["BCM_PIN"] = 4;  // read only when the thread starts
    ASSERT_TRUE(send("reload", changed));
    ASSERT_TRUE(waitForLine("INFO: lorawan_public true, clksrc 0"));
    ASSERT_TRUE(waitForLine("INFO: TX LUT[6] dig_gain=0 pa_gain=3 dac_gain=3 mix_gain=10 rf_power=20", 2));
    // Nothing changes on the air until the restart.
    EXPECT_EQ(callsNamed(callLog, "lgw_board_setconf").size(), 1u);
    EXPECT_EQ(callsNamed(callLog, "lgw_stop").size(), 0u);

    auto begin = std::chrono::steady_clock::now();
    auto restarted = ask("restart");
    ASSERT_TRUE(tp_test::ready(restarted));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    // The reply comes after the started line.
    std::string after = output().substr(before);
    EXPECT_TRUE(inOrder(after, {"INFO: lorawan_public true, clksrc 0", "INFO: radio 1 disabled",
                                "INFO: concentrator stopped", "INFO: concentrator started"}))
        << after;
    Outcome reply = restarted.get();
    EXPECT_FALSE(reply.error) << reply.errorText();
    EXPECT_EQ(reply.value, Json({{"state", "running"}}));

    auto boards = callsNamed(callLog, "lgw_board_setconf");
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[1]["clksrc"], 0);
    auto stops = callsNamed(callLog, "lgw_stop");
    auto starts = callsNamed(callLog, "lgw_start");
    ASSERT_EQ(stops.size(), 1u);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(simTimeUs(starts[1]) - simTimeUs(stops[0]), 1000000);
    auto radios = callsNamed(callLog, "lgw_rxrf_setconf");
    ASSERT_EQ(radios.size(), 4u);
    EXPECT_EQ(radios[3]["enable"], false);
    EXPECT_EQ(gpio.written("export"), "");  // no reset was needed

    // Still receiving after the restart.
    inject(frameDatagram(5));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(frameNumber(recorder.snapshot()[0]), 5);
}

TEST_F(LoraThread, TransmitFailuresAreLoggedAndThePacketDropped) {
    simulate({{"LORAGW_SIM_SEND_RESULTS", "-1,1,-2"}, {"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    // Cannot be decoded (PM_LORA without "invert"): queues nothing.
    ASSERT_TRUE(send("send", Json{{"payload", {0xEE}}, {"power", 14}, {"freq", 923200000}, {"mode", "PM_LORA"}}));
    for (uint8_t b : {0xA1, 0xA2, 0xA3, 0xA4}) ASSERT_TRUE(send("send", packetJson({b})));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 1; }));
    ASSERT_TRUE(waitForLine("ERROR: Tx failed (-2)"));

    std::vector<std::string> lines;
    for (const auto& line : linesOf(output())) {
        auto at = line.find(" send ");
        if (at != std::string::npos) lines.push_back("send " + line.substr(at + 6));
        else if (line.rfind("ERROR: ", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"send A1", "ERROR: Tx failed", "send A2", "ERROR: Not allowed (LBT)",
                                               "send A3", "ERROR: Tx failed (-2)", "send A4"}));
    std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["payload"], "A4");
    // The stand-in logs the call after the transmission itself.
    ASSERT_TRUE(eventually([&] { return callsNamed(callLog, "lgw_send").size() >= 4; }));
    std::vector<int> results;
    for (const auto& call : callsNamed(callLog, "lgw_send")) results.push_back(call["result"].get<int>());
    EXPECT_EQ(results, (std::vector<int>{-1, 1, -2, 0}));  // none retried
}

// A few failed receive calls, well within the limit that restarts the concentrator: one line for
// all of them once a call succeeds again, and the frames come.
TEST_F(LoraThread, FailedReceiveCallsAreOneLineAndTheLoopGoesOn) {
    simulate({{"LORAGW_SIM_RECEIVE_FAILURES", "3"}});
    startThreads(exampleConf());
    const std::regex streak(R"((^|\n)ERROR: failed to fetch packets: 3 calls in \d+ ms failed, then received again\n)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(output(), streak); })) << output();
    inject(frameDatagram(9));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(frameNumber(recorder.snapshot()[0]), 9);
    EXPECT_EQ(countOf(output(), "failed to fetch packets"), 1u) << output();
    // Nothing is restarted.
    EXPECT_EQ(callsNamed(callLog, "lgw_start").size(), 1u);
    EXPECT_EQ(callsNamed(callLog, "lgw_stop").size(), 0u);
}

TEST_F(LoraThread, StartUpFailureIsLoggedAndTheThreadKeepsAnswering) {
    struct Row {
        std::string name;
        Json conf;
        std::map<std::string, std::string> knobs;
        std::string line;
        std::vector<int> starts;
    };
    Json onlyRadio0 = {{"SX1301_conf", {{"radio_0", {{"enable", false}}}}}};
    std::vector<Row> rows = {
        {"no section", Json{{"gateway_conf", {{"port", 1}}}}, {}, "ERROR: field SX1301_conf is requried", {}},
        {"not an object", Json::array({1, 2}), {}, "ERROR: field SX1301_conf is requried", {}},
        {"parse failure", onlyRadio0, {}, "ERROR: SX1301_conf.radio_1 missing: an object expected", {}},
        {"refused configuration", exampleConf(), {{"LORAGW_SIM_REFUSE_CONF", "board"}},
         "ERROR: Failed to configure board", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recorder.clear();
        std::filesystem::remove(callLog);
        simulate(row.knobs);
        const std::size_t before = output().size();
        const std::string& line = row.line;
        const std::size_t seen = countOf(output(), line + "\n");
        startThreads(row.conf);
        ASSERT_TRUE(waitForLine(line, seen + 1, 15s));
        inject(frameDatagram(1));

        // The thread still serves its messages; a send is refused with the reason.
        EXPECT_EQ(refusal(askSend(packetJson({0xE1}))), "radio not started: " + line.substr(7));
        auto stopped = ask("stop");
        ASSERT_TRUE(tp_test::ready(stopped));
        EXPECT_FALSE(stopped.get().error);
        std::string after = output().substr(before);
        EXPECT_TRUE(inOrder(after, {line, "INFO: concentrator stopped"})) << after;
        EXPECT_EQ(countOf(after, "INFO: concentrator started"), 0u);
        EXPECT_EQ(countOf(after, line + "\n"), 1u);
        std::vector<int> starts;
        for (const auto& call : callsNamed(callLog, "lgw_start")) starts.push_back(call["result"].get<int>());
        EXPECT_EQ(starts, row.starts);
        EXPECT_EQ(recorder.size(), 0u);
        stopThreads();
    }
}

TEST_F(LoraThread, CorrectedConfigurationStartsTheConcentratorAfterAFailedStart) {
    startThreads(Json{{"gateway_conf", {{"port", 1}}}});
    ASSERT_TRUE(waitForLine("ERROR: field SX1301_conf is requried"));
    EXPECT_EQ(refusal(askSend(packetJson({0xC0}))), "radio not started: field SX1301_conf is requried");

    ASSERT_TRUE(send("reload", exampleConf()));
    auto restarted = ask("restart");
    ASSERT_TRUE(tp_test::ready(restarted));
    EXPECT_FALSE(restarted.get().error);
    EXPECT_TRUE(inOrder(output(), {"ERROR: field SX1301_conf is requried", "INFO: concentrator stopped",
                                   "INFO: concentrator started"}));

    inject(frameDatagram(6));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(frameNumber(recorder.snapshot()[0]), 6);
    EXPECT_EQ(refusal(askSend(packetJson({0xC1}))), "");
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 1; }));
    EXPECT_EQ(readJsonLines(txFile)[0]["payload"], "C1");
}

}  // namespace

namespace {

// "restart" replies with what came of its first start attempt, or why the configuration was not
// taken: one the library refuses leaves the concentrator stopped, one the reader refused at
// "reload" leaves it running as it was. A failed attempt is retried after the reply.
TEST_F(LoraThread, RestartRepliesWhatCameOfIt) {
    struct Row {
        std::string name;
        std::map<std::string, std::string> knobs;
        Json reloaded;     // taken with "reload" before the restart
        Json reply;
        std::string line;  // logged by the restart
        bool stopped;      // whether the restart stopped the concentrator
    };
    // The example with one radio member changed.
    auto withRadio0 = [](const char* key, Json value) {
        Json conf = exampleConf();
        conf["SX1301_conf"]["radio_0"][key] = std::move(value);
        return conf;
    };
    Json wrongClock = exampleConf();
    wrongClock["SX1301_conf"]["clksrc"] = 0;
    const std::string unreadable =
        R"(SX1301_conf.radio_0.freq "923600000": an SX1257 centre frequency from 862000000 to 1020000000 Hz expected)";
    const std::vector<Row> rows = {
        // A board whose filters do not pass the new frequency.
        {"refused by the library", {{"LORAGW_SIM_REFUSE_FREQ", "867100000"}}, withRadio0("freq", 867100000),
         Json{{"state", "refused"}, {"reason", "invalid configuration for radio 0"}},
         "ERROR: invalid configuration for radio 0", true},
        {"refused by the reader", {}, withRadio0("freq", "923600000"), Json{{"state", "refused"}, {"reason", unreadable}},
         "ERROR: radio settings not taken: " + unreadable, false},
        {"not started", {{"LORAGW_SIM_CLKSRC", "1"}}, wrongClock,
         Json{{"state", "not started"}, {"reason", "lgw_start returned -1"}},
         "ERROR: failed to start concentrator. Retry in 3 seconds...", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(callLog);
        simulate(row.knobs);
        const std::size_t before = output().size();
        startThreads(exampleConf());
        ASSERT_TRUE(eventually([&] { return countOf(output().substr(before), "INFO: concentrator started") == 1; }));
        ASSERT_TRUE(send("reload", row.reloaded));
        auto restarted = ask("restart");
        ASSERT_TRUE(tp_test::ready(restarted));
        Outcome outcome = restarted.get();
        EXPECT_FALSE(outcome.error) << outcome.errorText();
        EXPECT_EQ(outcome.value, row.reply);
        const std::string after = output().substr(before);
        EXPECT_EQ(countOf(after, row.line + "\n"), 1u) << after;
        EXPECT_EQ(countOf(after, "INFO: concentrator stopped\n"), row.stopped ? 1u : 0u) << after;
        if (row.name == "not started") {
            // The attempts go on after the reply.
            EXPECT_TRUE(eventually([&] { return countOf(output().substr(before), row.line + "\n") >= 2; }, 15s));
        }
        // Still serving.
        auto stopped = ask("stop");
        ASSERT_TRUE(tp_test::ready(stopped));
        EXPECT_FALSE(stopped.get().error);
        stopThreads();
    }
}

TEST_F(LoraThread, RestartThatCannotApplyTheConfigurationSaysSo) {
    simulate({{"LORAGW_SIM_REFUSE_CONF", "rxif:8"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("ERROR: invalid configuration for Lora standard channel"));
    auto restarted = ask("restart");
    ASSERT_TRUE(tp_test::ready(restarted));
    Outcome reply = restarted.get();
    EXPECT_FALSE(reply.error) << reply.errorText();
    EXPECT_EQ(reply.value, Json({{"state", "refused"}, {"reason", "invalid configuration for Lora standard channel"}}));
    EXPECT_EQ(countOf(output(), "ERROR: invalid configuration for Lora standard channel\n"), 2u);
    EXPECT_EQ(countOf(output(), "INFO: concentrator started"), 0u);
    // Still serving.
    auto stopped = ask("stop");
    ASSERT_TRUE(tp_test::ready(stopped));
    EXPECT_FALSE(stopped.get().error);
}

}  // namespace

namespace {

Json timestampedJson(Bytes payload, uint32_t countUs) {
    LoraWanPacket p = LoraWanPacket::lora(std::move(payload), 14, 868100000, true, Bandwidth::BW_125,
                                          SpreadingFactor::SF_7, CodeRate::CR_4_5);
    p.txMode = TxMode::TX_TIMESTAMPED;
    p.countUs = countUs;
    return toJson(p);
}

// The lines that begin with "ERROR: ".
std::vector<std::string> errorLines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : linesOf(text))
        if (line.rfind("ERROR: ", 0) == 0) out.push_back(line);
    return out;
}

}  // namespace

// A timestamped send answers a join request: it goes to the concentrator at once and waits there,
// scheduled, for its count, while the thread keeps receiving. A count that answers no join request
// it received (none yet, or not a whole number of seconds after one) cannot be placed on the
// counter and is dropped.
TEST_F(LoraThread, TimestampedSendWaitsForItsTimeWhileFramesKeepArriving) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    ASSERT_TRUE(send("send", timestampedJson({0xA0}, 123)));
    const std::string answersNothing = "ERROR: Tx answers no join request received in the last 8 s (count_us ";
    ASSERT_TRUE(waitForLine(answersNothing + "123), dropped"));
    inject(joinDatagram(1));
    ASSERT_TRUE(waitForFrames(1));
    const uint32_t seen = recorder.snapshot()[0]["count_us"].get<uint32_t>();

    ASSERT_TRUE(send("send", timestampedJson({0xA1}, seen + 2500000)));
    ASSERT_TRUE(waitForLine(answersNothing + std::to_string(seen + 2500000) + "), dropped"));
    const auto sent = std::chrono::system_clock::now();
    ASSERT_TRUE(send("send", timestampedJson({0xA2}, seen + 2000000)));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 1; }));
    for (int n = 2; n <= 4; ++n) inject(frameDatagram(n));
    ASSERT_TRUE(waitForFrames(4));
    const auto lastFrame = std::chrono::system_clock::now();

    std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["payload"], "A2");
    EXPECT_EQ(tx[0]["tx_mode"], TIMESTAMPED);
    EXPECT_EQ(tx[0]["count_us"], seen + 2000000);
    // The frames came while the send was still scheduled (its time is at least a second after it
    // was handed over: two seconds ahead of the request, less the time since).
    const uint32_t ahead = tx[0]["count_us"].get<uint32_t>() - tx[0]["counter_us"].get<uint32_t>();
    EXPECT_GT(ahead, 1000000u);
    EXPECT_LT(lastFrame - sent, std::chrono::microseconds(ahead));
    // The next send follows once the transmitter is free again.
    ASSERT_TRUE(send("send", packetJson({0xA3})));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 2; }));
    tx = readJsonLines(txFile);
    EXPECT_EQ(tx[1]["payload"], "A3");
    EXPECT_GE(simTimeUs(tx[1]) - simTimeUs(tx[0]), int64_t{ahead} + 20000);
    EXPECT_EQ(errorLines(output()),
              (std::vector<std::string>{answersNothing + "123), dropped",
                                        answersNothing + std::to_string(seen + 2500000) + "), dropped"}));
}

// A join request that waited 2.5 s in the concentrator before it was read does not move the
// thread's idea of the counter: an answer 2 s after it is already due and is dropped, instead of
// being handed to the chip, which would hold it until its counter came round (about 71 minutes).
// One 4 s after it is still ahead and goes out.
TEST_F(LoraThread, FrameReadLateDoesNotMoveTheCounterLater) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    const auto injected = std::chrono::steady_clock::now();
    inject(frameDatagram(1));
    ASSERT_TRUE(waitForFrames(1));
    const uint32_t first = recorder.snapshot()[0]["count_us"].get<uint32_t>();
    // The counter now is at most `first` plus the time since the frame was injected.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - injected);
    const uint32_t late = first + static_cast<uint32_t>(since.count()) - 2500000;
    inject(joinDatagram(2, late));
    ASSERT_TRUE(waitForFrames(2));

    ASSERT_TRUE(send("send", timestampedJson({0xB1}, late + 2000000)));
    ASSERT_TRUE(waitForLine("ERROR: Tx too late (count_us " + std::to_string(late + 2000000) + "), dropped"));
    ASSERT_TRUE(send("send", timestampedJson({0xB2}, late + 4000000)));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 1; }));
    const std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["payload"], "B2");
    // Ahead of the chip's counter (about 1.5 s), not behind it.
    const auto ahead = static_cast<int32_t>(tx[0]["count_us"].get<uint32_t>() - tx[0]["counter_us"].get<uint32_t>());
    EXPECT_GT(ahead, 0);
    EXPECT_EQ(errorLines(output()),
              (std::vector<std::string>{"ERROR: Tx too late (count_us " + std::to_string(late + 2000000) + "), dropped"}));
}

// An answer handed over so late that the request it answers is no longer remembered says that it is
// too late, like one whose request is: a count that has passed cannot go, whatever it answers. A
// count still ahead that answers no request is dropped for that.
TEST_F(LoraThread, PassedCountIsTooLateWhateverItAnswers) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    inject(frameDatagram(1));  // not a join request
    ASSERT_TRUE(waitForFrames(1));
    const uint32_t seen = recorder.snapshot()[0]["count_us"].get<uint32_t>();
    struct Case {
        uint32_t count;
        std::string line;
    } cases[] = {
        {seen - 2'000'000, "ERROR: Tx too late (count_us " + std::to_string(seen - 2'000'000) + "), dropped"},
        {seen + 3'000'000, "ERROR: Tx answers no join request received in the last 8 s (count_us " +
                               std::to_string(seen + 3'000'000) + "), dropped"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(send("send", timestampedJson({0xD1}, c.count)));
        EXPECT_TRUE(waitForLine(c.line)) << output();
    }
    EXPECT_EQ(errorLines(output()).size(), 2u) << output();
    EXPECT_TRUE(readJsonLines(txFile).empty());
}

// The worker names the device a packet is for; every line about a send it could not make names it.
TEST_F(LoraThread, LinesAboutASendNameItsDevice) {
    simulate({{"LORAGW_SIM_SEND_RESULTS", "-1,1,-2"}, {"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    auto forDevice = [](Json packet, const std::string& device) {
        packet["device"] = device;
        return packet;
    };
    for (uint8_t b : {0xA1, 0xA2, 0xA3}) ASSERT_TRUE(send("send", forDevice(packetJson({b}), "DevAddr 26011F2E")));
    ASSERT_TRUE(send("send", forDevice(timestampedJson({0xA4}, 77), "DevEUI 0004A30B001C0530")));
    ASSERT_TRUE(waitForLine("ERROR: Tx for DevEUI 0004A30B001C0530 answers no join request received in the last 8 s "
                            "(count_us 77), dropped"))
        << output();
    EXPECT_EQ(errorLines(output()),
              (std::vector<std::string>{"ERROR: Tx for DevAddr 26011F2E failed",
                                        "ERROR: Tx for DevAddr 26011F2E not allowed (LBT)",
                                        "ERROR: Tx for DevAddr 26011F2E failed (-2)",
                                        "ERROR: Tx for DevEUI 0004A30B001C0530 answers no join request received in "
                                        "the last 8 s (count_us 77), dropped"}));
    auto stopped = ask("stop");
    ASSERT_TRUE(tp_test::ready(stopped));
    EXPECT_EQ(refusal(askSend(forDevice(packetJson({0xA5}), "DevAddr 26011F2E"))), "radio not started: stopped");
    EXPECT_TRUE(waitForLine("ERROR: Tx A5 for DevAddr 26011F2E refused: radio not started: stopped"));
}

// The counter starts again with every start of the concentrator, so a count of the first run may
// look a few seconds ahead on the second: an answer to a request received before a restart is
// dropped. The same answer to a request of the new run goes out.
TEST_F(LoraThread, AnswerToAFrameOfAnEarlierRunIsDropped) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "20"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    inject(joinDatagram(1));
    ASSERT_TRUE(waitForFrames(1));
    const uint32_t before = recorder.snapshot()[0]["count_us"].get<uint32_t>();
    auto restarted = ask("restart");
    ASSERT_TRUE(tp_test::ready(restarted));
    ASSERT_FALSE(restarted.get().error);
    inject(joinDatagram(2));
    ASSERT_TRUE(waitForFrames(2));
    const uint32_t after = recorder.snapshot()[1]["count_us"].get<uint32_t>();

    ASSERT_TRUE(send("send", timestampedJson({0xC1}, before + 5000000)));
    ASSERT_TRUE(waitForLine("ERROR: Tx answers a frame received before the concentrator restarted (count_us " +
                            std::to_string(before + 5000000) + "), dropped"));
    ASSERT_TRUE(send("send", timestampedJson({0xC2}, after + 5000000)));
    ASSERT_TRUE(eventually([&] { return readJsonLines(txFile).size() >= 1; }));
    const std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["payload"], "C2");
    EXPECT_EQ(tx[0]["count_us"], after + 5000000);
    EXPECT_EQ(errorLines(output()).size(), 1u) << output();
}

// A transmitter that never reports free is given up after the frame's time on air plus a second,
// counted from the scheduled time of a timestamped send: one error line each, frames are received
// again and the next send goes out.
TEST_F(LoraThread, StuckTransmitterIsGivenUpAfterItsTimeOnAirAndAMargin) {
    simulate({{"LORAGW_SIM_TX_BUSY_MS", "3600000"}});
    startThreads(exampleConf());
    ASSERT_TRUE(waitForLine("INFO: concentrator started"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("send", packetJson({0xB1})));
    ASSERT_TRUE(eventually([&] { return errorLines(output()).size() >= 1; }, 20s));
    const auto gaveUp = std::chrono::steady_clock::now();
    EXPECT_GE(gaveUp - sent, 1000ms);
    inject(joinDatagram(2));
    ASSERT_TRUE(waitForFrames(1));
    const uint32_t seen = recorder.snapshot()[0]["count_us"].get<uint32_t>();

    // Scheduled 2 s after the request: given up no earlier than a second after that time.
    const auto sentScheduled = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("send", timestampedJson({0xB2}, seen + 2000000)));
    ASSERT_TRUE(eventually([&] { return errorLines(output()).size() >= 2; }, 20s));
    const auto gaveUpScheduled = std::chrono::steady_clock::now();
    inject(frameDatagram(3));
    ASSERT_TRUE(waitForFrames(2));

    std::vector<Json> tx = readJsonLines(txFile);
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0]["payload"], "B1");
    EXPECT_EQ(tx[1]["payload"], "B2");
    const std::vector<std::string> errors = errorLines(output());
    ASSERT_EQ(errors.size(), 2u);
    const std::regex givenUp(R"(ERROR: Tx not done (\d+) ms after it began \(transmit status 4\), back to receiving)");
    for (const std::string& line : errors) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, givenUp)) << line;
        // SF7, one byte: about 26 ms on air, then the margin.
        EXPECT_GE(std::stoi(m[1]), 1025) << line;
        EXPECT_LT(std::stoi(m[1]), 10000) << line;
    }
    // The second one began at its scheduled time, not when it was handed over.
    const uint32_t ahead = tx[1]["count_us"].get<uint32_t>() - tx[1]["counter_us"].get<uint32_t>();
    EXPECT_GT(ahead, 1000000u);
    EXPECT_GE(gaveUpScheduled - sentScheduled, std::chrono::microseconds(ahead) + 1025ms);
}
