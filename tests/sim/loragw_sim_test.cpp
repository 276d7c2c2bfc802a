// The stand-in concentrator library, driven through the gateway's run-time binding `loragw()`.
#include "support/sim_knobs.h"
#include "support/net_capture.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <regex>

using namespace tavrin::sx1301;

using namespace simtest;
using testsupport::TempDir;

namespace {

// A gain table of `rows` rows the concentrator accepts (DAC gain 3, the others in range).
lgw_tx_gain_lut_s usableLut(uint8_t rows) {
    lgw_tx_gain_lut_s lut{};
    for (uint8_t i = 0; i < rows; ++i) {
        lut.lut[i] = {static_cast<uint8_t>(i % 4), static_cast<uint8_t>(i % 4), 3, static_cast<uint8_t>(8 + i % 8),
                      static_cast<int8_t>(i)};
    }
    lut.size = rows;
    return lut;
}

lgw_pkt_tx_s loraPacket(std::vector<uint8_t> payload) {
    lgw_pkt_tx_s pkt{};
    pkt.freq_hz = 868100000;
    pkt.rf_power = 14;
    pkt.modulation = MOD_LORA;
    pkt.bandwidth = BW_125KHZ;
    pkt.datarate = DR_LORA_SF7;
    pkt.coderate = CR_LORA_4_5;
    pkt.invert_pol = true;
    pkt.preamble = 8;
    pkt.size = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), pkt.payload);
    return pkt;
}

std::string payloadHex(const lgw_pkt_rx_s& pkt) {
    return tavrin::utils::upperHex(std::span<const uint8_t>(pkt.payload, pkt.size));
}

uint8_t txStatus() {
    uint8_t code = 0;
    EXPECT_EQ(loragw().lgw_status(TX_STATUS, &code), 0);
    return code;
}

bool waitForTxFree(std::chrono::milliseconds timeout) {
    return testsupport::eventually([] { return txStatus() == TX_FREE; }, timeout);
}

}  // namespace

// Every member of a received frame is set from the datagram, with values at the ends of their
// types: the largest 32-bit `count_us`, a 16-bit `crc` of 65535, and signed, fractional radio
// figures.
TEST(LoragwSim, InjectedFrameCarriesEveryMember) {
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    ASSERT_GT(sim.port, 0);
    ASSERT_EQ(loragw().lgw_start(), 0);
    // The payload's hex digits are mixed-case, "a0Ff01", and come back as "A0FF01", so upper- and
    // lower-case digits are both read.
    injectDatagram(sim.port, R"({"freq_hz":868300000,"if_chain":5,"status":17,"count_us":4294967295,"rf_chain":1,)"
                             R"("modulation":32,"bandwidth":2,"datarate":50000,"coderate":4,"rssi":-101.25,)"
                             R"("snr":-3.5,"snr_min":-6,"snr_max":1.75,"crc":65535,"size":3,"payload":"a0Ff01"})");
    auto frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(f.freq_hz, 868300000u);
    EXPECT_EQ(f.if_chain, 5);
    EXPECT_EQ(f.status, STAT_CRC_BAD);
    EXPECT_EQ(f.count_us, 4294967295u);
    EXPECT_EQ(f.rf_chain, 1);
    EXPECT_EQ(f.modulation, MOD_FSK);
    EXPECT_EQ(f.bandwidth, BW_250KHZ);
    EXPECT_EQ(f.datarate, 50000u);
    EXPECT_EQ(f.coderate, CR_LORA_4_8);
    EXPECT_EQ(f.rssi, -101.25f);
    EXPECT_EQ(f.snr, -3.5f);
    EXPECT_EQ(f.snr_min, -6.0f);
    EXPECT_EQ(f.snr_max, 1.75f);
    EXPECT_EQ(f.crc, 65535);
    EXPECT_EQ(f.size, 3);
    EXPECT_EQ(payloadHex(f), "A0FF01");
    // Bytes past `size` are zero, so nothing from an earlier frame or from uninitialised memory
    // leaks into the buffer.
    for (size_t i = 3; i < sizeof f.payload; ++i) ASSERT_EQ(f.payload[i], 0) << i;
}

TEST(LoragwSim, MissingMembersTakeTheDefaults) {
    struct Case {
        std::string datagram;
        uint16_t size;
        float snr, snrMin, snrMax;
    };
    // The size rules shown here are these. A missing `size` is the payload's byte count (9 for 18
    // hex digits). An explicit `size` wins both ways: 4 over 2 bytes zero-fills bytes 2 and 3, and
    // 1 over 4 bytes keeps only the first byte. A missing `snr_min` and `snr_max` copy `snr` (-2.5
    // gives -2.5 for all three), and a missing `snr` is 7.5.
    const Case cases[] = {
        {R"({"payload":"400102030480000001"})", 9, 7.5f, 7.5f, 7.5f},
        {R"({})", 0, 7.5f, 7.5f, 7.5f},
        {R"({"snr":-2.5})", 0, -2.5f, -2.5f, -2.5f},
        {R"({"payload":"0102","size":4})", 4, 7.5f, 7.5f, 7.5f},  // explicit size, missing bytes 0
        {R"({"payload":"01020304","size":1})", 1, 7.5f, 7.5f, 7.5f},
    };
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        injectDatagram(sim.port, c.datagram);
        auto frames = receiveFrames(1);
        ASSERT_EQ(frames.size(), 1u);
        const auto& f = frames[0];
        EXPECT_EQ(f.freq_hz, 923200000u);
        EXPECT_EQ(f.if_chain, 0);
        EXPECT_EQ(f.status, STAT_CRC_OK);
        EXPECT_EQ(f.rf_chain, 0);
        EXPECT_EQ(f.modulation, MOD_LORA);
        EXPECT_EQ(f.bandwidth, BW_125KHZ);
        EXPECT_EQ(f.datarate, static_cast<uint32_t>(DR_LORA_SF10));
        EXPECT_EQ(f.coderate, CR_LORA_4_5);
        EXPECT_EQ(f.rssi, -57.0f);
        EXPECT_EQ(f.snr, c.snr);
        EXPECT_EQ(f.snr_min, c.snrMin);
        EXPECT_EQ(f.snr_max, c.snrMax);
        EXPECT_EQ(f.crc, 0);
        EXPECT_EQ(f.size, c.size);
        // The loop starts at `f.size`, so with size 1 over "01020304", bytes 1 to 3 must also read
        // zero.
        for (size_t i = f.size; i < sizeof f.payload; ++i) ASSERT_EQ(f.payload[i], 0) << i;
    }
}

// Two frames injected in a row must carry counts that never go backwards.
TEST(LoragwSim, CountUsFollowsTheConcentratorClock) {
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"01"})");
    injectDatagram(sim.port, R"({"payload":"02"})");
    auto frames = receiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LE(frames[0].count_us, frames[1].count_us);
    // 60 seconds is far above the test's own run time, yet far below any count derived from
    // wall-clock time.
    EXPECT_LT(frames[1].count_us, 60u * 1000000u);  // counted from lgw_start, not from 1970
}

// Forty frames are queued before any receive, then fetched through repeated calls. The test checks
// that none is lost, reordered or duplicated.
TEST(LoragwSim, ReceiveReturnsAtMostTheCountAskedForInArrivalOrder) {
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    const int total = 40;
    for (int i = 0; i < total; ++i) {
        char hex[8];
        // Each payload is a single byte holding the frame's index, e.g. i = 10 gives "0A", so its
        // position can be checked on arrival.
        std::snprintf(hex, sizeof hex, "%02X", i);
        injectDatagram(sim.port, std::string(R"({"payload":")") + hex + "\"}");
    }
    std::vector<int> results;
    // `results` collects what each `lgw_receive` call returned; every one must lie between 0 and
    // 3.
    auto frames = receiveFrames(total, 3, &results);
    ASSERT_EQ(frames.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(frames[i].payload[0], i);
    for (int n : results) EXPECT_TRUE(n >= 0 && n <= 3) << n;
    // Nothing more is queued, and a call for 0 frames takes none.
    EXPECT_EQ(loragw().lgw_receive(16, nullptr), LGW_HAL_ERROR);
    lgw_pkt_rx_s buffer[16];
    EXPECT_EQ(loragw().lgw_receive(16, buffer), 0);
}

namespace {

// Waits until the stand-in's receive thread has taken every datagram sent before: it takes them in
// order, and this one, which is not JSON, leaves its `n`-th line on standard error.
bool datagramsTaken(int port, StderrCapture& capture, std::size_t n) {
    // `n` counts markers cumulatively for one capture. The second call with the same capture must
    // therefore pass 2, and so on.
    injectDatagram(port, "marker");
    return testsupport::eventually([&] { return testsupport::countOf(capture.text(), "dropped datagram: not JSON\n") >= n; });
}

}  // namespace

// Like the chip, the stand-in receives nothing while it is stopped: a datagram that arrives before
// the first start or after a stop is dropped, and so is a frame still queued at the stop (it would
// come after the next start with the count of the run that ended). The next start says how many.
TEST(LoragwSim, NothingIsReceivedWhileStopped) {
    // This walks through a sequence of runs. "AA" arrives before any start, "BB" is read, "CC" is
    // left queued at the stop, "DD" arrives while stopped and "EE" is read after the restart.
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    StderrCapture capture;
    lgw_pkt_rx_s buffer[16];
    injectDatagram(sim.port, R"({"payload":"AA"})");
    // The wait makes sure "AA" was taken while stopped, before the start below. Without it, "AA"
    // could race the start and be delivered.
    ASSERT_TRUE(datagramsTaken(sim.port, capture, 1));
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"BB"})");
    auto frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadHex(frames[0]), "BB");

    injectDatagram(sim.port, R"({"payload":"CC"})");  // queued, never fetched
    // The marker proves "CC" reached the queue before the stop.
    ASSERT_TRUE(datagramsTaken(sim.port, capture, 2));
    ASSERT_EQ(loragw().lgw_stop(), 0);
    injectDatagram(sim.port, R"({"payload":"DD"})");
    ASSERT_TRUE(datagramsTaken(sim.port, capture, 3));
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"EE"})");
    frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadHex(frames[0]), "EE");
    // The count is measured from the second start, under 60 s, not carried on from the first run.
    EXPECT_LT(frames[0].count_us, 60u * 1000000u);  // of the new run
    EXPECT_EQ(loragw().lgw_receive(16, buffer), 0);

    std::vector<std::string> reports;
    for (const std::string& line : capture.lines())
        if (line.find("dropped datagram: not JSON") == std::string::npos) reports.push_back(line);
    // Marker lines are filtered out first. The first start reports "AA"; the second reports "CC"
    // and "DD" together.
    EXPECT_EQ(reports, (std::vector<std::string>{"loragw-sim: 1 datagrams dropped while the concentrator was stopped",
                                                 "loragw-sim: 2 datagrams dropped while the concentrator was stopped"}));
}

// A receive path that only a restart mends: every call fails in the failing runs, whatever is
// queued; the run after them receives.
TEST(LoragwSim, ReceiveFailsThroughoutTheFailingRuns) {
    // With two failing runs, runs 1 and 2 fail every receive and run 3 receives normally.
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}, {"LORAGW_SIM_RECEIVE_FAILING_RUNS", "2"}});
    StderrCapture capture;
    lgw_pkt_rx_s buffer[16];
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(loragw().lgw_start(), 0);
        injectDatagram(sim.port, R"({"payload":"01"})");
        // `run` doubles as the cumulative marker count, because one marker is sent per run on the
        // same capture.
        ASSERT_TRUE(datagramsTaken(sim.port, capture, static_cast<std::size_t>(run)));
        // Twenty calls show that the failure is not used up by a single call, even with a frame
        // waiting.
        for (int call = 0; call < 20; ++call) ASSERT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);
        ASSERT_EQ(loragw().lgw_stop(), 0);
    }
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"02"})");
    auto frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadHex(frames[0]), "02");
}

TEST(LoragwSim, MalformedDatagramsAreDroppedWithOneLineEach) {
    // Each entry breaks one rule. There is an unknown member name, a wrong JSON type, a
    // non-integer, a value past 32 bits and a negative `if_chain`. There is also odd or non-hex
    // payload text and a non-string payload. The size is 257, and a payload of 514 hex digits is
    // 257 bytes, the same count the 257 case refuses. Last comes an empty datagram.
    const std::vector<std::string> bad = {
        "not json",
        "[1,2]",
        R"({"freq":868100000})",
        R"({"freq_hz":"868100000"})",
        R"({"freq_hz":868100000.5})",
        R"({"freq_hz":4294967296})",
        R"({"if_chain":-1})",
        R"({"rssi":"x"})",
        R"({"payload":"ABC"})",
        R"({"payload":"zz"})",
        R"({"payload":7})",
        R"({"size":257})",
        "{\"payload\":\"" + std::string(514, 'A') + "\"}",
        "",
    };
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    StderrCapture capture;
    for (const auto& datagram : bad) injectDatagram(sim.port, datagram);
    // The well-formed datagram goes last. Once it arrives, every bad one before it has already
    // been handled.
    injectDatagram(sim.port, R"({"payload":"C0FFEE"})");
    auto frames = receiveFrames(1);
    std::string err = capture.finish();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadHex(frames[0]), "C0FFEE");
    lgw_pkt_rx_s buffer[16];
    EXPECT_EQ(loragw().lgw_receive(16, buffer), 0);

    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly one stderr line per malformed datagram, no more and no fewer.
    ASSERT_EQ(lines.size(), bad.size()) << err;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("loragw-sim: dropped datagram: ", 0), 0u) << line;
    // The message for the misspelt member must name `freq`, not just say the datagram is bad.
    EXPECT_NE(err.find("unknown member freq"), std::string::npos) << err;
}

TEST(LoragwSim, AcceptedSendsAreLoggedOneJsonLineEach) {
    TempDir dir;
    const std::string txFile = dir.path + "/tx.jsonl";
    // The busy time of 0 is set for both sends.
    SimKnobs sim({{"LORAGW_SIM_TX_FILE", txFile}, {"LORAGW_SIM_TX_BUSY_MS", "0"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    ASSERT_EQ(loragw().lgw_send(loraPacket({0x20, 0xAB, 0x01})), 0);

    lgw_pkt_tx_s fsk{};
    fsk.freq_hz = 869525000;
    fsk.rf_power = -3;
    fsk.modulation = MOD_FSK;
    fsk.datarate = 50000;
    fsk.f_dev = 25;
    fsk.preamble = 8;
    fsk.size = 0;
    ASSERT_EQ(loragw().lgw_send(fsk), 0);

    lgw_pkt_tx_s unknownModulation = loraPacket({1});
    unknownModulation.modulation = MOD_UNDEFINED;
    lgw_pkt_tx_s noDatarate = loraPacket({1});
    noDatarate.datarate = DR_UNDEFINED;
    // The capture starts after the two good sends, so only the two refusal lines are compared.
    StderrCapture capture;
    EXPECT_EQ(loragw().lgw_send(unknownModulation), LGW_HAL_ERROR);
    EXPECT_EQ(loragw().lgw_send(noDatarate), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(),
              "loragw-sim: lgw_send refused: invalid modulation 0\n"
              "loragw-sim: lgw_send refused: invalid LoRa datarate 0\n");

    // Only the two accepted sends appear; the refused ones leave no log line.
    auto lines = readJsonLines(txFile);
    ASSERT_EQ(lines.size(), 2u);
    std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    // `time` is a UTC wall-clock stamp with microseconds, and `counter_us` is the concentrator
    // counter. Both vary between runs, so they are checked for form and then removed before the
    // exact comparison.
    for (auto& line : lines) {
        ASSERT_TRUE(line.contains("time"));
        EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), utc)) << line.dump();
        line.erase("time");
        EXPECT_TRUE(line["counter_us"].is_number_unsigned()) << line.dump();
        line.erase("counter_us");
    }
    // `dump()` writes members in the order shown, with the payload as upper-case hex.
    EXPECT_EQ(lines[0].dump(),
              R"({"freq_hz":868100000,"tx_mode":0,"count_us":0,"rf_chain":0,"rf_power":14,"modulation":16,)"
              R"("bandwidth":3,"datarate":2,"coderate":1,"invert_pol":true,"f_dev":0,"preamble":8,)"
              R"("no_crc":false,"no_header":false,"size":3,"payload":"20AB01"})");
    // An empty FSK packet is logged with `"payload":""` and with the unset LoRa fields at 0.
    EXPECT_EQ(lines[1].dump(),
              R"({"freq_hz":869525000,"tx_mode":0,"count_us":0,"rf_chain":0,"rf_power":-3,"modulation":32,)"
              R"("bandwidth":0,"datarate":50000,"coderate":0,"invert_pol":false,"f_dev":25,"preamble":8,)"
              R"("no_crc":false,"no_header":false,"size":0,"payload":""})");
}

TEST(LoragwSim, SendWhileStoppedFails) {
    TempDir dir;
    SimKnobs sim({{"LORAGW_SIM_TX_FILE", dir.path + "/tx.jsonl"}});
    StderrCapture capture;
    // Refused before start, nothing is written to the transmit file.
    EXPECT_EQ(loragw().lgw_send(loraPacket({1})), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(), "loragw-sim: lgw_send refused: the concentrator is stopped\n");
    EXPECT_TRUE(readJsonLines(dir.path + "/tx.jsonl").empty());
}

TEST(LoragwSim, TransmitterIsBusyAfterASendThenFree) {
    SimKnobs sim;
    // The status is `TX_OFF` before any start.
    EXPECT_EQ(txStatus(), TX_OFF);
    ASSERT_EQ(loragw().lgw_start(), 0);
    EXPECT_EQ(txStatus(), TX_FREE);
    // Without the knob the busy time is the frame's time on air: tens of milliseconds at SF7.
    ASSERT_EQ(loragw().lgw_send(loraPacket(std::vector<uint8_t>(20, 0x55))), 0);
    EXPECT_TRUE(waitForTxFree(std::chrono::seconds(10)));

    sim.set({{"LORAGW_SIM_TX_BUSY_MS", "30000"}});
    // A second `lgw_start` on a running concentrator returns 0. The new 30 s busy knob applies to
    // the send that follows.
    ASSERT_EQ(loragw().lgw_start(), 0);
    ASSERT_EQ(loragw().lgw_send(loraPacket({1, 2, 3})), 0);
    // With a 30 s busy time the transmitter is still emitting when read straight after the send.
    EXPECT_EQ(txStatus(), TX_EMITTING);
    uint8_t code = 0;
    // The RX status query is refused; only TX status is answered.
    EXPECT_EQ(loragw().lgw_status(RX_STATUS, &code), LGW_HAL_ERROR);
    ASSERT_EQ(loragw().lgw_stop(), 0);
    // Stopping cuts the 30 s emission short and turns the transmitter off.
    EXPECT_EQ(txStatus(), TX_OFF);
}

// A timestamped send waits, scheduled, until the concentrator's counter reaches its count (here
// across the counter's wrap), then emits for the busy time; the transmit log shows the mode, the
// count and the counter at acceptance.
TEST(LoragwSim, TimestampedSendIsScheduledOnTheCounterThenEmits) {
    using Clock = std::chrono::steady_clock;
    TempDir dir;
    const std::string txFile = dir.path + "/tx.jsonl";
    // The counter starts 300 000 µs before its 32-bit wrap. The 700 000 µs delay used below
    // therefore lands past the wrap.
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"},
                  {"LORAGW_SIM_TX_FILE", txFile},
                  {"LORAGW_SIM_TX_BUSY_MS", "200"},
                  {"LORAGW_SIM_COUNT_US_START", std::to_string(0xFFFFFFFFu - 300000u)}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"01"})");
    auto frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    const uint32_t received = frames[0].count_us;
    EXPECT_GE(received, 0xFFFFFFFFu - 300000u);  // the counter starts where the knob says

    lgw_pkt_tx_s pkt = loraPacket({0x20, 0x01});
    pkt.tx_mode = TIMESTAMPED;
    // Unsigned addition wraps. The counter starts at S = 2^32 - 1 - 300000, and the frame arrived
    // at S + x. The count is then x + 399999, below 700 000, as the next line asserts.
    pkt.count_us = received + 700000u;  // past the wrap
    ASSERT_LT(pkt.count_us, 700000u);
    const auto sent = Clock::now();
    ASSERT_EQ(loragw().lgw_send(pkt), 0);
    EXPECT_EQ(txStatus(), TX_SCHEDULED);
    auto lines = readJsonLines(txFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tx_mode"], TIMESTAMPED);
    EXPECT_EQ(lines[0]["count_us"], pkt.count_us);
    // Modular subtraction gives how far ahead the count was at acceptance. If the counter read S +
    // y, ahead is 700000 - (y - x): the full delay less the time between the frame and the send.
    const uint32_t ahead = pkt.count_us - lines[0]["counter_us"].get<uint32_t>();
    EXPECT_GT(ahead, 0u);
    EXPECT_LE(ahead, 700000u);

    // This waits for the scheduled state to end, within 10 s.
    testsupport::eventually([] { return txStatus() != TX_SCHEDULED; }, std::chrono::seconds(10));
    const auto emitting = Clock::now();
    EXPECT_EQ(txStatus(), TX_EMITTING);
    // Emission must not start before the counter reaches the count. The 2 s bound allows for
    // scheduling delays.
    EXPECT_GE(emitting - sent, std::chrono::microseconds(ahead));
    EXPECT_LT(emitting - sent, std::chrono::microseconds(ahead) + std::chrono::seconds(2));
    ASSERT_TRUE(waitForTxFree(std::chrono::seconds(10)));
    // The transmitter frees only after the 200 ms busy time that follows the start of emission.
    EXPECT_GE(Clock::now() - sent, std::chrono::microseconds(ahead) + std::chrono::milliseconds(200));

    // A count the counter has just passed waits for the counter to come round (about 71 minutes).
    pkt.count_us = lines[0]["counter_us"].get<uint32_t>();
    ASSERT_EQ(loragw().lgw_send(pkt), 0);
    // A frame received after it: the counter has gone on past the count, and the packet still waits.
    injectDatagram(sim.port, R"({"payload":"02"})");
    auto later = receiveFrames(1);
    ASSERT_EQ(later.size(), 1u);
    // The signed difference stays correct across the wrap. A positive value means the new frame's
    // count is past the packet's count.
    EXPECT_GT(static_cast<int32_t>(later[0].count_us - pkt.count_us), 0);
    EXPECT_EQ(txStatus(), TX_SCHEDULED);

    // Only the immediate and timestamped modes exist here.
    pkt.tx_mode = ON_GPS;
    StderrCapture capture;
    EXPECT_EQ(loragw().lgw_send(pkt), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(), "loragw-sim: lgw_send refused: invalid tx_mode 2\n");
}

TEST(LoragwSim, StartFailuresComeFirst) {
    TempDir dir;
    // The call log records each `lgw_start` with its result.
    SimKnobs sim({{"LORAGW_SIM_START_FAILURES", "2"}, {"LORAGW_SIM_CALL_LOG", dir.path + "/calls.jsonl"}});
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_ERROR);
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_ERROR);
    lgw_pkt_rx_s buffer[16];
    // A failed start leaves the concentrator stopped, so receive is refused.
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);  // still not running
    EXPECT_EQ(loragw().lgw_start(), 0);
    EXPECT_EQ(loragw().lgw_receive(16, buffer), 0);
    EXPECT_EQ(loragw().lgw_start(), 0);
    std::vector<int> results;
    // Every logged line must be an `lgw_start`; the receive calls above are not logged.
    for (const auto& line : readJsonLines(dir.path + "/calls.jsonl")) {
        EXPECT_EQ(line["call"], "lgw_start");
        results.push_back(line["result"].get<int>());
    }
    // The two configured failures come first, then every later start succeeds, including a repeat
    // start while running.
    EXPECT_EQ(results, (std::vector<int>{-1, -1, 0, 0}));
}

// The board's clock comes from the radio the knob names: the start fails until the board is
// configured with that clock source.
TEST(LoragwSim, StartNeedsTheBoardsClockSource) {
    // The knob names radio chain 0 as the clock source.
    SimKnobs sim({{"LORAGW_SIM_CLKSRC", "0"}});
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_ERROR);  // no board configuration yet
    lgw_conf_board_s board{};
    board.clksrc = 1;
    EXPECT_EQ(loragw().lgw_board_setconf(board), LGW_HAL_SUCCESS);
    // A board set up with the other chain, 1, still cannot start.
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_ERROR);
    board.clksrc = 0;
    EXPECT_EQ(loragw().lgw_board_setconf(board), LGW_HAL_SUCCESS);
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_SUCCESS);

    StderrCapture capture;
    sim.set({{"LORAGW_SIM_CLKSRC", "2"}});
    // An out-of-range value is reported and ignored. Starting with the board on chain 0 still
    // succeeds.
    EXPECT_EQ(capture.finish(), "loragw-sim: ignoring LORAGW_SIM_CLKSRC=2: not a radio chain (0 or 1)\n");
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_SUCCESS);
}

TEST(LoragwSim, SendResultsAreReturnedInTurnAndOnlyAcceptedSendsAreLogged) {
    TempDir dir;
    const std::string txFile = dir.path + "/tx.jsonl";
    // The listed results are handed out one per send, in order.
    SimKnobs sim({{"LORAGW_SIM_SEND_RESULTS", "0,1,-2,-1"},
                  {"LORAGW_SIM_TX_FILE", txFile},
                  {"LORAGW_SIM_TX_BUSY_MS", "30000"}});
    ASSERT_EQ(loragw().lgw_start(), 0);
    std::vector<int> results;
    for (uint8_t i = 0; i < 5; ++i) results.push_back(loragw().lgw_send(loraPacket({i})));
    // The fifth send, past the end of the list, returns 0.
    EXPECT_EQ(results, (std::vector<int>{0, 1, -2, -1, 0}));
    auto lines = readJsonLines(txFile);
    // Only the sends that returned 0 are logged: payloads 00 and 04. Those returning 1, -2 and -1
    // leave no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["payload"], "00");
    EXPECT_EQ(lines[1]["payload"], "04");
}

TEST(LoragwSim, ReceiveFailuresKeepTheFramesQueued) {
    SimKnobs sim({{"LORAGW_SIM_RX_PORT", "0"}, {"LORAGW_SIM_RECEIVE_FAILURES", "2"}});
    lgw_pkt_rx_s buffer[16];
    // A receive while stopped fails for being stopped and does not use up one of the two
    // configured failures.
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);  // stopped: not counted
    ASSERT_EQ(loragw().lgw_start(), 0);
    injectDatagram(sim.port, R"({"payload":"01"})");
    // These two calls use up the failures. The frame they did not deliver must still be queued for
    // the next call.
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);
    EXPECT_EQ(loragw().lgw_receive(16, buffer), LGW_HAL_ERROR);
    auto frames = receiveFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload[0], 1);
}

TEST(LoragwSim, RefusedConfigurationCalls) {
    struct Case {
        std::string knob;
        std::vector<std::string> refused;  // calls below that return -1
    };
    // The knob takes comma-separated names, optionally with an index. A bare "rxrf" or "rxif"
    // refuses every index, while "rxrf:1" refuses only chain 1.
    const Case cases[] = {
        {"board", {"board"}},
        {"lbt", {"lbt"}},
        {"rxrf", {"rxrf0", "rxrf1"}},
        {"rxrf:1", {"rxrf1"}},
        {"rxif:0,rxif:9", {"rxif0", "rxif9"}},
        {"rxif", {"rxif0", "rxif3", "rxif8", "rxif9"}},
        {"txgain,board", {"board", "txgain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        SimKnobs sim({{"LORAGW_SIM_REFUSE_CONF", c.knob}});
        lgw_tx_gain_lut_s lut = usableLut(1);
        // Every call runs in every case, with default-constructed configurations. The map only
        // pairs names with results, so their order does not matter.
        std::map<std::string, int> got = {
            {"board", loragw().lgw_board_setconf({})},  {"lbt", loragw().lgw_lbt_setconf({})},
            {"rxrf0", loragw().lgw_rxrf_setconf(0, {})}, {"rxrf1", loragw().lgw_rxrf_setconf(1, {})},
            {"rxif0", loragw().lgw_rxif_setconf(0, {})}, {"rxif3", loragw().lgw_rxif_setconf(3, {})},
            {"rxif8", loragw().lgw_rxif_setconf(8, {})}, {"rxif9", loragw().lgw_rxif_setconf(9, {})},
            {"txgain", loragw().lgw_txgain_setconf(&lut)}};
        for (const auto& [call, result] : got) {
            bool refused = std::find(c.refused.begin(), c.refused.end(), call) != c.refused.end();
            EXPECT_EQ(result, refused ? LGW_HAL_ERROR : LGW_HAL_SUCCESS) << call;
        }
    }
}

TEST(LoragwSim, ConfigurationIsRefusedWhileRunningAndOutOfRange) {
    SimKnobs sim;
    lgw_tx_gain_lut_s lut = usableLut(TX_GAIN_LUT_SIZE_MAX);
    // Only RF chains 0 and 1 exist, so index 2 is out of range.
    EXPECT_EQ(loragw().lgw_rxrf_setconf(2, {}), LGW_HAL_ERROR);
    // IF chain indexes run 0 to 9, as the refusal cases above use; 10 is out of range.
    EXPECT_EQ(loragw().lgw_rxif_setconf(10, {}), LGW_HAL_ERROR);
    // A full table of `TX_GAIN_LUT_SIZE_MAX` usable rows is accepted.
    EXPECT_EQ(loragw().lgw_txgain_setconf(&lut), LGW_HAL_SUCCESS);
    ASSERT_EQ(loragw().lgw_start(), 0);
    StderrCapture capture;
    EXPECT_EQ(loragw().lgw_board_setconf({}), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(), "loragw-sim: lgw_board_setconf refused: the concentrator is running\n");
    ASSERT_EQ(loragw().lgw_stop(), 0);
    // After the stop, the same call succeeds again.
    EXPECT_EQ(loragw().lgw_board_setconf({}), LGW_HAL_SUCCESS);
}

// The gain tables a concentrator cannot use are refused with their reason; a full table of
// usable rows, and a table whose rows past its size hold anything, are accepted.
TEST(LoragwSim, TxGainTableIsCheckedLikeTheConcentratorDoes) {
    struct Case {
        const char* name;
        std::function<void(lgw_tx_gain_lut_s&)> change;
        std::string refusal;  // empty: accepted
    };
    // Every case starts from a usable two-row table and changes one thing. Row 2 lies past size 2,
    // so its out-of-range values are never checked.
    const Case cases[] = {
        {"usable", [](lgw_tx_gain_lut_s&) {}, ""},
        {"sixteen rows", [](lgw_tx_gain_lut_s& l) { l = usableLut(16); }, ""},
        {"the largest gains", [](lgw_tx_gain_lut_s& l) { l.lut[1] = {3, 3, 3, 15, 27}; }, ""},
        {"rows past the size are not looked at", [](lgw_tx_gain_lut_s& l) { l.lut[2] = {9, 9, 0, 99, 0}; }, ""},
        {"empty", [](lgw_tx_gain_lut_s& l) { l.size = 0; }, "size 0 (1 to 16)"},
        {"seventeen rows", [](lgw_tx_gain_lut_s& l) { l.size = 17; }, "size 17 (1 to 16)"},
        {"dig_gain", [](lgw_tx_gain_lut_s& l) { l.lut[1].dig_gain = 4; }, "row 1: dig_gain 4 (0 to 3)"},
        {"pa_gain", [](lgw_tx_gain_lut_s& l) { l.lut[0].pa_gain = 4; }, "row 0: pa_gain 4 (0 to 3)"},
        {"dac_gain left out", [](lgw_tx_gain_lut_s& l) { l.lut[1].dac_gain = 0; }, "row 1: dac_gain 0 (only 3)"},
        {"dac_gain 2", [](lgw_tx_gain_lut_s& l) { l.lut[0].dac_gain = 2; }, "row 0: dac_gain 2 (only 3)"},
        {"mix_gain", [](lgw_tx_gain_lut_s& l) { l.lut[1].mix_gain = 16; }, "row 1: mix_gain 16 (0 to 15)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimKnobs sim;
        // A fresh `SimKnobs` per case keeps each table check independent of the previous case.
        lgw_tx_gain_lut_s lut = usableLut(2);
        c.change(lut);
        StderrCapture capture;
        const int result = loragw().lgw_txgain_setconf(&lut);
        const std::string err = capture.finish();
        if (c.refusal.empty()) {
            EXPECT_EQ(result, LGW_HAL_SUCCESS);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(result, LGW_HAL_ERROR);
            EXPECT_EQ(err, "loragw-sim: lgw_txgain_setconf refused: " + c.refusal + "\n");
        }
    }
}

// An IF chain may be enabled only on one of the two RF chains; a disabled one is not looked at.
TEST(LoragwSim, EnabledIfChainNeedsAnExistingRfChain) {
    SimKnobs sim;
    lgw_conf_rxif_s chain{};
    chain.enable = true;
    chain.rf_chain = 1;
    // Enabled on RF chain 1, it is accepted.
    EXPECT_EQ(loragw().lgw_rxif_setconf(0, chain), LGW_HAL_SUCCESS);
    chain.rf_chain = 2;
    StderrCapture capture;
    EXPECT_EQ(loragw().lgw_rxif_setconf(8, chain), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(), "loragw-sim: lgw_rxif_setconf refused: IF chain 8 on RF chain 2\n");
    chain.enable = false;
    // Once disabled, the same bad RF chain is not checked.
    EXPECT_EQ(loragw().lgw_rxif_setconf(8, chain), LGW_HAL_SUCCESS);
}

TEST(LoragwSim, UnreadableKnobsAreIgnoredWithALine) {
    TempDir dir;
    StderrCapture capture;
    // Each value is unreadable for its knob. They are "many" for a count, a non-number in the
    // result list and an unknown call name. 70000 is past the 16-bit port range and 4294967296 is
    // 2^32.
    SimKnobs sim({{"LORAGW_SIM_START_FAILURES", "many"}, {"LORAGW_SIM_SEND_RESULTS", "0,x"},
                  {"LORAGW_SIM_REFUSE_CONF", "radio"}, {"LORAGW_SIM_RX_PORT", "70000"},
                  {"LORAGW_SIM_COUNT_US_START", "4294967296"}});
    std::string err = capture.finish();
    EXPECT_NE(err.find("loragw-sim: ignoring LORAGW_SIM_START_FAILURES=many: not a count\n"), std::string::npos) << err;
    EXPECT_NE(err.find("loragw-sim: ignoring LORAGW_SIM_SEND_RESULTS=0,x"), std::string::npos) << err;
    EXPECT_NE(err.find("loragw-sim: ignoring LORAGW_SIM_REFUSE_CONF=radio"), std::string::npos) << err;
    EXPECT_NE(err.find("loragw-sim: ignoring LORAGW_SIM_RX_PORT=70000"), std::string::npos) << err;
    EXPECT_NE(err.find("loragw-sim: ignoring LORAGW_SIM_COUNT_US_START=4294967296: not a 32-bit count\n"),
              std::string::npos)
        << err;
    // The ignored port leaves nothing listening, so `sim.port` stays 0.
    EXPECT_EQ(sim.port, 0);
    // Ignored knobs must not refuse configuration or make starts fail.
    EXPECT_EQ(loragw().lgw_board_setconf({}), LGW_HAL_SUCCESS);
    EXPECT_EQ(loragw().lgw_start(), LGW_HAL_SUCCESS);
}

TEST(LoragwSim, PortInUseIsReportedAndNothingListens) {
    SimKnobs first({{"LORAGW_SIM_RX_PORT", "0"}});
    int port = first.port;
    ASSERT_GT(port, 0);
    // A second socket on the same port, held by this test.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The knobs are cleared before the bind, and the bind below is asserted to succeed on the same
    // port.
    first.set({});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    StderrCapture capture;
    first.set({{"LORAGW_SIM_RX_PORT", std::to_string(port)}});
    std::string err = capture.finish();
    ::close(fd);
    // The port reads -1 when listening failed, unlike the 0 shown when no port is configured.
    EXPECT_EQ(first.port, -1);
    // The message must start with the address and port, followed by the reason.
    EXPECT_EQ(err.rfind("loragw-sim: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << err;
    // A listening failure does not stop the concentrator from starting.
    EXPECT_EQ(loragw().lgw_start(), 0);  // the concentrator still works
}

namespace {

// What a gateway does: first use starts the receive thread, another thread keeps polling, and the
// process exits while both run.
[[noreturn]] void exitWhileReceiving() {
    // This runs in the death-test child, so it sets the environment directly rather than through
    // `SimKnobs`.
    int port = testsupport::freeLoopbackPort(false);
    ::setenv("LORAGW_SIM_RX_PORT", std::to_string(port).c_str(), 1);
    // Each distinct exit code, 3 and 4, marks the step that failed. A failure here is then told
    // apart from a hang or a crash at exit.
    if (loragw().lgw_start() != 0) std::_Exit(3);
    injectDatagram(port, R"({"payload":"01"})");
    if (receiveFrames(1).size() != 1) std::_Exit(4);
    // The poller never ends, and it is detached. The exit below therefore happens while it, and
    // the receive thread, are still running.
    std::thread poller([] {
        lgw_pkt_rx_s buffer[16];
        for (;;) {
            loragw().lgw_receive(16, buffer);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    poller.detach();
    // These frames keep the receive path busy right up to the exit.
    for (int i = 0; i < 50; ++i) injectDatagram(port, R"({"payload":"02"})");
    // A normal exit runs static destructors while the library's threads are still live. The test
    // needs exit code 0 and no stderr output at all.
    std::exit(0);
}

}  // namespace

TEST(LoragwSimExit, ProcessExitsCleanlyWhileTheLibraryIsInUse) {
    // Google Test's threadsafe style runs the death test in a freshly started copy of the binary.
    // The child therefore has only the threads it creates itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileReceiving(), testing::ExitedWithCode(0), testing::IsEmpty());
}
