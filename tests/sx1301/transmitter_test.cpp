// The transmitter over a scripted library: the queue and its bound, what becomes of each send,
// the follow-up until the transmitter is free or given up on, and when a timestamped send may go:
// only as the answer to a join request of the concentrator's current run, 5 ms to 7 s ahead.
#include "sx1301/transmitter.h"

#include "fake_concentrator.h"
#include "lorawan/lorawan_packet.h"
#include "support/stdout_capture.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin::sx1301;
using namespace tavrin::lorawan;
using namespace std::chrono_literals;
using sx1301test::FakeConcentrator;
using testsupport::linesOf;
using TxClock = std::chrono::steady_clock;

namespace {

LoraWanPacket immediatePacket(Bytes payload) {
    return LoraWanPacket::lora(std::move(payload), 14, 868100000, true, Bandwidth::BW_125, SpreadingFactor::SF_7,
                               CodeRate::CR_4_5);
}

LoraWanPacket timestampedPacket(Bytes payload, uint32_t countUs) {
    LoraWanPacket p = immediatePacket(std::move(payload));
    p.txMode = TxMode::TX_TIMESTAMPED;
    p.countUs = countUs;
    return p;
}

std::chrono::microseconds onAirFor(const LoraWanPacket& packet) { return timeOnAir(to_lgw_pkt_tx_s(packet)); }

// A frame as the concentrator gives it: received whole, stamped `count`.
lgw_pkt_rx_s frameOf(Bytes payload, uint32_t count, uint8_t status = STAT_CRC_OK) {
    lgw_pkt_rx_s frame{};
    frame.status = status;
    frame.count_us = count;
    frame.size = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.payload);
    return frame;
}

// A join request's shape: 23 bytes, header 0x00.
lgw_pkt_rx_s joinRequestAt(uint32_t count) { return frameOf(Bytes(kJoinRequestSize, 0), count); }

class TransmitterTest : public testing::Test {
protected:
    void TearDown() override { out.restore(); }

    // The lines logged so far.
    std::vector<std::string> lines() const { return linesOf(out.text()); }

    FakeConcentrator fake;
    Transmitter tx{fake.bind()};
    testsupport::StdoutCapture out;
};

}  // namespace

TEST_F(TransmitterTest, SendsWaitInOrderUpToTheBoundAndOneIsOnTheAirAtATime) {
    tx.newRun(1);
    for (uint8_t n = 0; n < Transmitter::kMaxWaitingSends; ++n)
        EXPECT_EQ(tx.queue({immediatePacket({n}), ""}, std::nullopt), "");
    EXPECT_EQ(tx.queue({immediatePacket({0xEE}), "DevAddr 26011F2E"}, std::nullopt), "transmit queue full: 16 sends waiting");
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "ERROR: Tx EE for DevAddr 26011F2E refused: transmit queue full: 16 sends waiting"});

    fake.txStatus = TX_EMITTING;
    const auto now = TxClock::now();
    std::optional<QueuedSend> first = tx.next();
    ASSERT_TRUE(first);
    tx.begin(*first, now);
    ASSERT_TRUE(tx.onAir());
    EXPECT_FALSE(tx.next()) << "a second send while one is on the air";
    // The one on the air is not counted: there is room for one more.
    EXPECT_EQ(tx.queue({immediatePacket({0x10}), ""}, std::nullopt), "");
    tx.follow(now + 1ms);
    EXPECT_TRUE(tx.onAir());
    fake.txStatus = TX_FREE;
    tx.follow(now + 2ms);
    EXPECT_FALSE(tx.onAir());

    std::vector<uint8_t> order{first->packet.payload[0]};
    while (std::optional<QueuedSend> send = tx.next()) order.push_back(send->packet.payload[0]);
    std::vector<uint8_t> expected;
    for (uint8_t n = 0; n < Transmitter::kMaxWaitingSends; ++n) expected.push_back(n);
    expected.push_back(0x10);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(tx.busy());
}

TEST_F(TransmitterTest, SendWhileTheConcentratorIsDownIsRefusedWithItsReason) {
    struct Row {
        std::string device;
        std::string line;
    } rows[] = {
        {"", "ERROR: Tx A5 refused: radio not started: stopped"},
        {"DevEUI 0004A30B001C0530", "ERROR: Tx A5 for DevEUI 0004A30B001C0530 refused: radio not started: stopped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::size_t before = lines().size();
        EXPECT_EQ(tx.queue({immediatePacket({0xA5}), row.device}, "stopped"), "radio not started: stopped");
        EXPECT_EQ(lines().size(), before + 1);
        EXPECT_EQ(lines().back(), row.line);
    }
    EXPECT_FALSE(tx.busy());
}

// Only a send the library accepts is on the air; any other result is one line and the send is gone.
TEST_F(TransmitterTest, EachSendResultIsLoggedAndOnlyAnAcceptedSendIsOnTheAir) {
    struct Row {
        int result;
        std::string device;
        std::string line;  // "" for none
    } rows[] = {
        {LGW_HAL_SUCCESS, "", ""},
        {LGW_HAL_ERROR, "", "ERROR: Tx failed"},
        {LGW_HAL_ERROR, "DevAddr 26011F2E", "ERROR: Tx for DevAddr 26011F2E failed"},
        {LGW_LBT_ISSUE, "", "ERROR: Not allowed (LBT)"},
        {LGW_LBT_ISSUE, "DevAddr 26011F2E", "ERROR: Tx for DevAddr 26011F2E not allowed (LBT)"},
        {-2, "", "ERROR: Tx failed (-2)"},
        {-2, "DevAddr 26011F2E", "ERROR: Tx for DevAddr 26011F2E failed (-2)"},
    };
    tx.newRun(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        tx.stopped();
        const std::size_t before = lines().size();
        fake.sendResults = {row.result};
        tx.begin({immediatePacket({0xA1}), row.device}, TxClock::now());
        EXPECT_EQ(tx.onAir(), row.result == LGW_HAL_SUCCESS);
        const std::vector<std::string> now = lines();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()),
                  row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
    }
    EXPECT_EQ(fake.count("send 0"), std::size(rows));  // none retried
}

// A transmitter that never reports free is given up on once the frame's time on air and a second
// have passed after it began: at once for an immediate send, at its scheduled time for a
// timestamped one. A stop ends the send on the air.
TEST_F(TransmitterTest, StuckTransmitterIsGivenUpAfterTheTimeOnAirAndTheMargin) {
    const auto t = TxClock::now();
    tx.newRun(1);
    tx.frameRead(joinRequestAt(10'000'000), t);
    fake.txStatus = TX_EMITTING;
    struct Row {
        std::string name;
        LoraWanPacket packet;
        TxClock::time_point begins;
    } rows[] = {
        {"immediate", immediatePacket({0xB1}), t},
        {"timestamped 2 s after the request", timestampedPacket({0xB2}, 12'000'000), t + 2s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto giveUp = row.begins + onAirFor(row.packet) + Transmitter::kTxDoneMargin;
        tx.begin({row.packet, "DevEUI 0004A30B001C0530"}, t);
        ASSERT_TRUE(tx.onAir());
        tx.follow(giveUp - 1us);
        EXPECT_TRUE(tx.onAir());
        const std::size_t before = lines().size();
        tx.follow(giveUp);
        EXPECT_FALSE(tx.onAir());
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - row.begins);
        EXPECT_EQ(lines().size(), before + 1);
        EXPECT_EQ(lines().back(), "ERROR: Tx for DevEUI 0004A30B001C0530 not done " + std::to_string(waited.count()) +
                                      " ms after it began (transmit status 4), back to receiving");
    }
    tx.begin({immediatePacket({0xB3}), ""}, t);
    ASSERT_TRUE(tx.onAir());
    tx.stopped();
    EXPECT_FALSE(tx.onAir());
}

// A join request of run 1, stamped C and read at T (so the counter read 0 at T - C), and a send
// answering it handed over at `now`: it goes when it answers the request a whole number of seconds
// after it, between 5 ms and 7 s ahead; otherwise one line says why, and nothing is sent.
TEST_F(TransmitterTest, TimestampedSendGoesOnlyAsAnAnswerOfThisRunAndInTime) {
    constexpr uint32_t C = 10'000'000;
    const auto T = TxClock::now();
    struct Row {
        std::string name;
        uint32_t count;
        std::chrono::microseconds handedOver;  // after T
        bool restarted;                        // the concentrator restarted after the request
        std::string line;                      // "" when it goes
    } rows[] = {
        {"2 s after the request", C + 2'000'000, 100ms, false, ""},
        {"7 s after it, at once", C + 7'000'000, 0ms, false, ""},
        {"5 ms ahead", C + 2'000'000, 2s - 5ms, false, ""},
        {"4 ms ahead", C + 2'000'000, 2s - 4ms, false, "ERROR: Tx too late (count_us 12000000), dropped"},
        // The request is forgotten by then: still too late, not unanswerable.
        {"passed long ago", C + 2'000'000, 9s, false, "ERROR: Tx too late (count_us 12000000), dropped"},
        {"not a whole second after", C + 2'500'000, 100ms, false,
         "ERROR: Tx answers no join request received in the last 8 s (count_us 12500000), dropped"},
        // Only a clock reading from before the request's own meets this bound.
        {"more than 7 s ahead", C + 7'000'000, -1s, false, "ERROR: Tx too far ahead (count_us 17000000), dropped"},
        {"a request of the run before", C + 2'000'000, 100ms, true,
         "ERROR: Tx answers a frame received before the concentrator restarted (count_us 12000000), dropped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeConcentrator library;
        Transmitter fresh(library.bind());
        fresh.newRun(1);
        fresh.frameRead(joinRequestAt(C), T);
        if (row.restarted) {
            fresh.newRun(2);
            fresh.frameRead(frameOf({0x40, 1, 2, 3, 4}, C + 50'000), T + 50ms);  // the new run's counter
        }
        const std::size_t before = lines().size();
        fresh.begin({timestampedPacket({0xC1}, row.count), ""}, T + row.handedOver);
        const std::vector<std::string> now = lines();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()),
                  row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
        EXPECT_EQ(fresh.onAir(), row.line.empty());
        if (row.line.empty()) {
            ASSERT_EQ(library.sent.size(), 1u);
            EXPECT_EQ(library.sent[0].tx_mode, TIMESTAMPED);
            EXPECT_EQ(library.sent[0].count_us, row.count);
        } else {
            EXPECT_TRUE(library.calls.empty());
        }
    }
}

// Only a frame received whole with a join request's type (header bits 7-5 zero) and size is a
// request that a timestamped send may answer.
TEST_F(TransmitterTest, OnlyJoinRequestsCanBeAnswered) {
    Bytes request(kJoinRequestSize, 0);
    Bytes majorOne = request;
    majorOne[0] = 0x01;
    Bytes joinAccept = request;
    joinAccept[0] = 0x20;
    struct Row {
        std::string name;
        lgw_pkt_rx_s frame;
        bool answerable;
    } rows[] = {
        {"join request", frameOf(request, 1'000'000), true},
        {"another major version", frameOf(majorOne, 1'000'000), true},
        {"bad CRC", frameOf(request, 1'000'000, STAT_CRC_BAD), false},
        {"no CRC", frameOf(request, 1'000'000, STAT_NO_CRC), false},
        {"a byte short", frameOf(Bytes(kJoinRequestSize - 1, 0), 1'000'000), false},
        {"a byte long", frameOf(Bytes(kJoinRequestSize + 1, 0), 1'000'000), false},
        {"another type", frameOf(joinAccept, 1'000'000), false},
    };
    const auto t = TxClock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeConcentrator library;
        Transmitter fresh(library.bind());
        fresh.newRun(1);
        fresh.frameRead(row.frame, t);
        fresh.begin({timestampedPacket({0xD1}, 3'000'000), ""}, t);
        EXPECT_EQ(library.sent.size(), row.answerable ? 1u : 0u);
    }
}

TEST_F(TransmitterTest, FloodOfJoinRequestsIsReportedOnce) {
    const auto t = TxClock::now();
    tx.newRun(1);
    const std::string line = "more than 1024 join requests in 8 s: the oldest are forgotten and not answered";
    for (uint32_t n = 0; n < RecentRequests::kMaxRequests; ++n) tx.frameRead(joinRequestAt(1000 * n), t + 1ms * n);
    EXPECT_EQ(testsupport::countOf(out.text(), line), 0u);
    for (uint32_t n = 0; n < 10; ++n) tx.frameRead(joinRequestAt(2'000'000'000 + n), t + 2s);
    EXPECT_EQ(testsupport::countOf(out.text(), line + "\n"), 1u);
}
