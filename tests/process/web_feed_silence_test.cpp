// The feed's deadlines on the real gateway process: a client that sends nothing is pinged, one
// that answers no ping is closed after the silence limit while one that answers stays; a closing
// handshake that the client never completes ends with the socket closed. The limits are lowered
// to a fifth through their environment variables (ping after 4 s, closed after 12 s, closing
// handshake 6 s), so the test takes about 15 s instead of over a minute.
#include "support/gateway.h"
#include "support/text.h"
#include "support/ws_client.h"
#include "support/ws_raw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const Gateway::Env kLoweredLimits = {{"TAVRIN_WS_PING_AFTER_MS", "4000"},
                                     {"TAVRIN_WS_SILENCE_LIMIT_MS", "12000"},
                                     {"TAVRIN_WS_CLOSE_TIMEOUT_MS", "6000"}};

TEST(WebFeedSilence, SilentClientsArePingedAndClosedWhileAnsweringOnesStay) {
    Gateway gw(kLoweredLimits);
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const std::string target = Gateway::feedTarget(gw.login());

    // Answers pings (the client library does) and reads all the time.
    FeedReader answering(gw.port, target);

    // Reads, but never answers a ping.
    RawWsClient silent(gw.port, target);
    ASSERT_TRUE(silent.handshake());
    const auto silentSince = Clock::now();
    // Gets a close frame for a message that is not JSON and never answers it.
    RawWsClient unanswering(gw.port, target);
    ASSERT_TRUE(unanswering.handshake());
    unanswering.sendFrame(0x1, "not JSON");
    const auto closeSent = Clock::now();

    std::vector<double> pings;
    double silentClosedAt = -1, silentEndedAt = -1, unansweringEndedAt = -1;
    std::uint16_t silentCode = 0;
    bool unansweringGotClose = false;
    while (secondsSince(silentSince) < 40 && (silentEndedAt < 0 || unansweringEndedAt < 0)) {
        if (silentEndedAt < 0) {
            if (auto frame = silent.readFrame(50ms)) {
                if (frame->opcode == 0x9) pings.push_back(secondsSince(silentSince));
                if (frame->opcode == 0x8) {
                    silentClosedAt = secondsSince(silentSince);
                    silentCode = frame->closeCode();
                }
            } else if (silent.ended()) {
                silentEndedAt = secondsSince(silentSince);
            }
        }
        if (unansweringEndedAt < 0) {
            if (auto frame = unanswering.readFrame(50ms)) {
                if (frame->opcode == 0x8) unansweringGotClose = true;
            } else if (unanswering.ended()) {
                unansweringEndedAt = secondsSince(closeSent);
            }
        }
        gw.process->drain();  // keeps its output flowing
    }

    // Pinged after 4 s of silence and again 4 s later, closed with 1008 after 12 s.
    ASSERT_GE(pings.size(), 2u);
    EXPECT_GE(pings[0], 3.5);
    EXPECT_LT(pings[0], 14);
    EXPECT_GE(pings[1] - pings[0], 3.5);
    EXPECT_GE(silentClosedAt, 11.5);
    EXPECT_LT(silentClosedAt, 22);
    EXPECT_EQ(silentCode, 1008);
    EXPECT_GE(silentEndedAt, silentClosedAt);
    EXPECT_TRUE(gw.process->waitForOutput(" closed with 1008: no pong for 12 s\n"));
    // The close that was never answered: the socket closed 6 s later, with a line.
    EXPECT_TRUE(unansweringGotClose);
    EXPECT_GE(unansweringEndedAt, 5.5);
    EXPECT_LT(unansweringEndedAt, 21);
    EXPECT_TRUE(gw.process->waitForOutput(": closing handshake not done within 6 s; socket closed\n"));

    // The client that answered its pings is still served.
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        gw.inject(Json{{"payload", "40F17DBE4900020001"}});
        got = answering.waitFor(1, 200ms);
    }
    EXPECT_TRUE(got);
}

// A value that is not a whole number of milliseconds above 0 is ignored with one line; the
// connection is served with the default limits.
TEST(WebFeedSilence, UnusableLimitFromTheEnvironmentIsIgnoredWithALine) {
    Gateway gw(Gateway::Env{{"TAVRIN_WS_SILENCE_LIMIT_MS", "0"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    RawWsClient client(gw.port, Gateway::feedTarget(gw.login()));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(gw.process->waitForOutput(
        "websocket: ignoring TAVRIN_WS_SILENCE_LIMIT_MS=0 (not a whole number of milliseconds above 0)\n"));
    EXPECT_EQ(countOf(gw.process->out(), "ignoring TAVRIN_WS_"), 1u);
}

}  // namespace
