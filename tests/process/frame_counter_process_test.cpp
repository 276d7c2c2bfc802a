// Frame counters past 65,535 on the real gateway with the stand-in concentrator, with frames built
// and read by lora-packet (tests/process/lorapacket), an implementation independent of the
// gateway's: uplinks whose 16-bit FCnt wrapped are verified, decrypted and decoded, a frame that
// fails leaves the counter where it was, the console lists the 32-bit counters, and a frame of
// the device at a counter it has already used is never taken as a new reading.
#include "support/gateway.h"
#include "support/make_frames.h"
#include "support/net_capture.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The example configuration's ABP device.
const std::string kDevAddr = "26011F2E";
const std::string kNwkSKey = "0F0E0D0C0B0A09080706050403020100";
const std::string kAppSKey = "000102030405060708090A0B0C0D0E0F";
// A climate sensor's frame: temperature2 25.0, pressure 1013.25, temperature1 23.43..., vcc 3300.
const std::string kClimate = "777400507D446666E40C";
const std::string kDecoded =
    " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 vcc=3300 payload[10]=" + kClimate;

// The line the gateway wrote for the frame `hex`, waited for ("" when it did not come).
std::string frameLine(Gateway& gw, const std::string& hex) {
    const std::string needle = " recv " + hex;
    if (!gw.waitFor(needle, 20s)) return "";
    for (const std::string& line : linesOf(gw.out()))
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

// The device's uplink and downlink counters as the console lists them ({-1, -1} when not listed).
std::pair<int64_t, int64_t> listedCounters(Gateway& gw) {
    const Json items = gw.call("lora-session/list").json()["output"]["items"];
    for (const Json& s : items)
        if (s["devAddr"] == kDevAddr) return {s["fCntUp"].get<int64_t>(), s["fCntDn"].get<int64_t>()};
    return {-1, -1};
}

}  // namespace

// The configured device's uplinks, walked up to 65,535 in steps of the largest gap the gateway
// takes (16,384) and on across the wrap of the 16-bit FCnt. Every frame is built by lora-packet with
// the device's 32-bit counter (its upper half in the MIC and the encryption). A downlink then is
// read back by lora-packet.
TEST(FrameCounterProcess, UplinksAreVerifiedAndDecodedAcross65535) {
    Gateway gw;
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    ASSERT_EQ(listedCounters(gw), std::make_pair(int64_t{0}, int64_t{0}));

    struct Step {
        const char* name;
        uint32_t fCnt;  // the device's counter
        std::string payload;
        bool badMic;
        bool decoded;  // else refused: " invalid MIC " or " frame counter ..."
        int64_t listedAfter;
    };
    const std::vector<Step> steps = {
        {"first uplink", 1, kClimate, false, true, 1},
        {"one beyond the largest gap", 1 + 16385, kClimate, false, false, 1},
        {"the first uplink's FCnt again, other bytes", 1, "E40C", false, false, 1},
        {"largest gap", 1 + 16384, kClimate, false, true, 16385},
        {"largest gap", 16385 + 16384, kClimate, false, true, 32769},
        {"largest gap", 32769 + 16384, kClimate, false, true, 49153},
        {"last 16-bit value", 65535, kClimate, false, true, 65535},
        {"16-bit FCnt wraps to 0", 65536, kClimate, false, true, 65536},
        {"wrong MIC", 65537, kClimate, true, false, 65536},
        {"the same FCnt with its right MIC", 65537, kClimate, false, true, 65537},
        {"an FCnt from before the wrap", 65535, "E40C", false, false, 65537},
        {"next", 65538, kClimate, false, true, 65538},
    };
    for (const Step& step : steps) {
        std::string frame =
            makeFrames({"uplink", kNwkSKey, kAppSKey, kDevAddr, std::to_string(step.fCnt), "2", step.payload});
        ASSERT_EQ(frame.size(), 2 * (13 + step.payload.size() / 2)) << step.name << ": " << frame;
        if (step.badMic) frame.back() = frame.back() == '0' ? '1' : '0';
        gw.inject(Json{{"payload", frame}});
        const std::string line = frameLine(gw, frame);
        ASSERT_FALSE(line.empty()) << step.name << "\n" << gw.out();
        if (step.decoded) {
            const std::string header = " devAddr=" + kDevAddr + " fCnt=[" + std::to_string(step.fCnt & 0xFF) + ", " +
                                       std::to_string(step.fCnt >> 8 & 0xFF) + "] fPort=2 ";
            EXPECT_NE(line.find(header), std::string::npos) << step.name << ": " << line;
            EXPECT_TRUE(line.ends_with(kDecoded)) << step.name << ": " << line;
        } else {
            const std::string replay = " frame counter " + std::to_string(step.fCnt) + " not above ";
            const std::string far = " frame counter " + std::to_string(step.fCnt) + " more than 16384 above ";
            const std::string refused = step.badMic                     ? " invalid MIC "
                                        : step.fCnt > step.listedAfter ? far + std::to_string(step.listedAfter)
                                                                        : replay + std::to_string(step.listedAfter) + " (replay)";
            EXPECT_TRUE(line.ends_with(refused)) << step.name << ": " << line;
        }
        EXPECT_EQ(listedCounters(gw).first, step.listedAfter) << step.name;
    }

    // A downlink: FCnt 0 and a MIC and encryption lora-packet verifies; the listed counter moves on.
    ASSERT_EQ(gw.call("lora/send", Json{{"input", {{"devAddr", kDevAddr}, {"payload", "A1B2C3"}}}}).body,
              R"({"output":{}})");
    const std::vector<Json> tx = gw.txLines(1, 20s);
    ASSERT_EQ(tx.size(), 1u) << gw.out();
    const Json read = parseJson(makeFrames({"downlink", kNwkSKey, kAppSKey, "0", tx[0]["payload"].get<std::string>()}));
    EXPECT_EQ(read.dump(), R"({"micOk":true,"fCnt":0,"fPort":165,"payload":"A1B2C3"})");
    EXPECT_EQ(listedCounters(gw), std::make_pair(int64_t{65538}, int64_t{1}));
    gw.expectHealthy();
}

// A device's last uplink pushed again once the duplicate filter has let it go (its window cut to
// 300 ms here) is a replay: logged as such, not decoded, its report without content, the counter
// where it was. So is an earlier frame of the device. The frames are still forwarded, as every
// frame is, with their JSON declared as such. A confirmed uplink's line keeps its fields apart.
TEST(FrameCounterProcess, ReplayedUplinksAreNeverTakenAsNewReadings) {
    HttpCapture http;
    Gateway gw(confWith({{"http_url", http.url()}}), {{"TAVRIN_DEDUP_EXPIRE_MS", "300"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    auto uplink = [](uint32_t fCnt, const std::string& payload) {
        return makeFrames({"uplink", kNwkSKey, kAppSKey, kDevAddr, std::to_string(fCnt), "2", payload});
    };
    std::size_t forwarded = 0;
    // The line the gateway writes for `frame` injected once more.
    auto lineOf = [&](const std::string& frame) {
        const std::size_t seen = countOf(gw.out(), " recv " + frame + " ");
        gw.inject(Json{{"payload", frame}});
        ++forwarded;
        if (!gw.waitForCount(" recv " + frame + " ", seen + 1, 20s)) return std::string();
        std::string last;
        for (const std::string& line : linesOf(gw.out()))
            if (line.find(" recv " + frame + " ") != std::string::npos) last = line;
        return last;
    };

    // The first uplink of the session sets the counter, wherever it stands.
    const std::string reading = uplink(40000, kClimate);
    EXPECT_TRUE(lineOf(reading).ends_with(kDecoded));
    EXPECT_TRUE(lineOf(reading).ends_with(" duplicated"));
    // Pushed again until the duplicate filter has forgotten it (300 to 600 ms after it came).
    std::string line = lineOf(reading);
    for (int tries = 0; line.ends_with(" duplicated") && tries < 100; ++tries) {
        gw.pause(100ms);
        line = lineOf(reading);
    }
    EXPECT_TRUE(line.ends_with(" frame counter 40000 not above 40000 (replay)")) << line;
    EXPECT_TRUE(lineOf(uplink(39999, kClimate)).ends_with(" frame counter 39999 not above 40000 (replay)"));
    EXPECT_TRUE(lineOf(uplink(40000 + 16385, kClimate)).ends_with(" frame counter 56385 more than 16384 above 40000"));
    EXPECT_EQ(listedCounters(gw).first, 40000);

    const std::string confirmed =
        makeFrames({"confirmed", kNwkSKey, kAppSKey, kDevAddr, "40001", "2", kClimate});
    const std::string confirmedLine = lineOf(confirmed);
    EXPECT_NE(confirmedLine.find(" recv " + confirmed + " ver=0 type=CONFIRMED_DATA_UP fHdr="), std::string::npos)
        << confirmedLine;
    EXPECT_EQ(listedCounters(gw).first, 40001);

    ASSERT_TRUE(http.waitFor(forwarded, 20s)) << http.requests().size() << " of " << forwarded;
    // One reading: the first frame's report (the requests may arrive in any order).
    std::size_t readings = 0;
    for (const HttpRequestSeen& r : http.requests()) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const Json report = parseJson(r.body);
        if (report["content"] == Json::object()) continue;
        ++readings;
        EXPECT_EQ(report["payload"], reading);
        EXPECT_EQ(report["content"]["deviceType"], "climate_sensor");
    }
    EXPECT_EQ(readings, 1u);
    gw.expectHealthy();
}
