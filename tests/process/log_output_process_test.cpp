// The gateway's log output as a log collector meets it: one that stops reading holds up no frame and
// no console call, the lines beyond the gateway's buffer are counted, and the lines logged just
// before Ctrl-C or a stop still come out.
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/text.h"
#include "utils/json.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A proprietary frame numbered `n` with a payload of 240 bytes, which its "recv" line shows in full
// (about 500 bytes of log per frame).
std::string bigFrameHex(int n) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", n);
    return "E0" + std::string(number) + std::string(2 * 240 - 8, 'A');
}

// Injects frames `from` to `to` - 1 in groups, each forwarded before the next is injected: the
// worker is never behind, so every frame is taken.
bool injectForwarded(Gateway& gw, UdpCapture& udp, int from, int to) {
    constexpr int kGroup = 100;
    for (int n = from; n < to;) {
        const int end = std::min(to, n + kGroup);
        for (; n < end; ++n) gw.inject(Json{{"payload", bigFrameHex(n)}});
        if (!udp.waitFor(static_cast<std::size_t>(end), 30s)) return false;
    }
    return true;
}

struct FrameLines {
    std::vector<int> received;  // the numbers of the frames whose "recv" line came, in order
    std::size_t forwarded = 0;  // "UDP to" lines
    std::vector<std::string> broken;  // lines about the frames that are not whole
};

FrameLines frameLines(const std::string& out) {
    static const std::regex recv(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z recv E0(\d{6})A{472} .*)");
    static const std::regex udp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z UDP to 127\.0\.0\.1:\d+ id=[0-9A-F]{16})");
    FrameLines lines;
    for (const std::string& line : linesOf(out)) {
        std::smatch m;
        if (std::regex_match(line, m, recv)) {
            lines.received.push_back(std::stoi(m[1]));
        } else if (std::regex_match(line, udp)) {
            ++lines.forwarded;
        } else if (line.find("recv E0") != std::string::npos || line.find("UDP to") != std::string::npos) {
            lines.broken.push_back(line);
        }
    }
    return lines;
}

bool increasing(const std::vector<int>& numbers) {
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i - 1] >= numbers[i]) return false;
    return true;
}

}  // namespace

// Standard output is a pipe that nobody reads, as under a log collector that is stuck. Frames are
// forwarded as they come, and a console call that goes through the worker is answered. The lines
// beyond the gateway's buffer (1 MB, here about 2,000 frames' lines) are dropped; once the output is
// read again, the lines that were kept come whole and in order, then one line counts the others.
TEST(LogOutputProcess, BlockedOutputHoldsUpNoFrameAndLostLinesAreCounted) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::size_t before = gw.out().size();

    gw.process->holdOutput(true);
    const int frames = static_cast<int>(3 * kLogBufferSize / 2 / 500);
    ASSERT_TRUE(injectForwarded(gw, udp, 0, frames)) << udp.count() << " of " << frames << " frames forwarded";
    const HttpReply sessions = gw.call("lora-session/list");
    EXPECT_EQ(sessions.status, 200);
    EXPECT_TRUE(sessions.json().contains("output")) << sessions.body;

    gw.process->holdOutput(false);
    const std::regex droppedLine(R"((^|\n)(\d+) log lines dropped: output blocked\n)");
    ASSERT_TRUE(gw.waitFor(" log lines dropped: output blocked\n", 30s));
    const std::string out = gw.out().substr(before);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, droppedLine)) << out.substr(out.size() - 2000);
    const FrameLines lines = frameLines(out);
    EXPECT_TRUE(lines.broken.empty()) << lines.broken.size() << " broken lines, the first: " << lines.broken.front();
    EXPECT_TRUE(increasing(lines.received));
    const std::size_t shown = lines.received.size() + lines.forwarded;
    const std::size_t logged = 2 * static_cast<std::size_t>(frames);
    ASSERT_LT(shown, logged);
    // The lost lines are counted, the frames' lines and the few others logged meanwhile.
    const std::size_t dropped = std::stoul(m[2]);
    EXPECT_GE(dropped, logged - shown);
    EXPECT_LE(dropped, logged - shown + 10);
    EXPECT_EQ(countOf(out, " log lines dropped: "), 1u);
    gw.expectHealthy();
}

// Ctrl-C or a stop while the output is behind: the lines already logged are written before the
// process ends (here those of the last frames still wait in the gateway's buffer when the signal
// comes). The process ends as it always did: status 1 after the Ctrl-C line, or killed by SIGTERM.
// An output that takes nothing more holds the end up for 2 s at most; the lines it did not take
// are reported on standard error.
TEST(LogOutputProcess, LinesLoggedBeforeCtrlCOrAStopAreWritten) {
    struct Case {
        int signal;
        bool readAgain;  // the output is read again once the signal is sent
        int status;
        std::string errorLine;
    } cases[] = {
        {SIGINT, true, 1, "SIGINT: Interrupted by Ctrl-C.\n"},
        {SIGTERM, true, 128 + SIGTERM, ""},
        {SIGTERM, false, 128 + SIGTERM, " bytes of log lines not written at exit: output blocked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.readAgain ? "" : ", output blocked"));
        UdpCapture udp;
        Gateway gw(udpConf(udp.firstPort()));
        ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
        gw.process->holdOutput(true);
        // About 150 KB of lines: more than the pipe holds.
        const int frames = 300;
        ASSERT_TRUE(injectForwarded(gw, udp, 0, frames));
        ::kill(gw.process->pid(), c.signal);
        gw.process->holdOutput(!c.readAgain);
        ASSERT_TRUE(gw.process->waitExit(30s));
        EXPECT_EQ(gw.process->stop(), c.status);
        gw.process->holdOutput(false);
        const FrameLines lines = frameLines(gw.out());
        if (c.readAgain) {
            EXPECT_EQ(lines.received.size(), static_cast<std::size_t>(frames));
            EXPECT_EQ(lines.forwarded, static_cast<std::size_t>(frames));
        } else {
            EXPECT_LT(lines.received.size(), static_cast<std::size_t>(frames));
        }
        EXPECT_TRUE(increasing(lines.received));
        if (!c.errorLine.empty()) {
            EXPECT_NE(gw.err().find(c.errorLine), std::string::npos) << gw.err();
        }
    }
}
