// Downlinks from the worker's actions to the air: the real worker and LoRa threads on one bus with
// the stand-in concentrator, whose transmit log shows every frame that went out.
#include "threads/lora_thread.h"
#include "threads/worker_thread.h"

#include "lorawan/lorawan_session.h"
#include "support/lorawan_vectors.h"
#include "support/sim_knobs.h"
#include "support/thread_bus.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;
using namespace tavrin::threadproxy;
using namespace tavrin::threads;
using namespace tavrin::utils;
using namespace tp_test;

namespace {

// The address that the listSession check expects from the example configuration, and the address
// that abpSession below is built for.
const DevAddr kAbpAddr = parseHexByteArray<4>("26011F2E");

// Builds a local copy of that ABP session with the same region, NetID and keys, so the test can
// parse and check the MIC of frames the worker sent.
LoraWanSession abpSession() {
    return LoraWanSession(Region::AS_923_925, kAbpAddr, parseHexByteArray<3>("000013"),
                          parseHexByteArray<16>("0F0E0D0C0B0A09080706050403020100"),
                          parseHexByteArray<16>("000102030405060708090A0B0C0D0E0F"));
}

struct Air {
    std::string dir = testsupport::makeTempDir();
    std::string txFile = dir + "/tx.jsonl";
    simtest::SimKnobs sim{{"LORAGW_SIM_RX_PORT", "0"}, {"LORAGW_SIM_TX_FILE", txFile}, {"LORAGW_SIM_TX_BUSY_MS", "5"}};
    std::unique_ptr<Bus> bus;

    Air() {
        Json conf = testsupport::exampleConf();
        conf["gateway_conf"]["server_address"] = "";
        bus = std::make_unique<Bus>(conf);
        // dir is captured by value because the lambda runs later on the "lora" thread. The GPIO
        // path points inside the temporary directory.
        bus->mainProxy().createThread("lora", [dir = dir](std::shared_ptr<ThreadProxy> p) {
            loraMainWith(std::move(p), LoraThreadOptions{dir + "/no-gpio"});
        });
        bus->mainProxy().createThread("worker", workerMain);
        bus->addThread("web");
        bus->start();
    }
    ~Air() {
        bus.reset();  // threads first, then the stand-in's knobs
        // The bus is reset before this call so that no thread is still writing the transmit log
        // into the directory being removed.
        testsupport::removeTree(dir);
    }

    Outcome ask(const std::string& action, Json data = nullptr) {
        // The ask runs on the main proxy's own thread. The returned future carries the worker's
        // reply or its failure.
        auto f = onThread(bus->mainProxy(), [action, data](ThreadProxy& p) { return p.ask("worker", action, data); });
        EXPECT_TRUE(ready(f));
        return f.get();
    }
    // Polls the log until it holds at least n lines. It returns the last read even if the wait
    // gives up, so callers check the size themselves.
    std::vector<Json> transmitted(std::size_t n) {
        std::vector<Json> lines;
        eventually([&] {
            lines = simtest::readJsonLines(txFile);
            return lines.size() >= n;
        });
        return lines;
    }
};

}  // namespace

TEST(WorkerDownlink, SendpktGoesOnAirWithConsecutiveCounters) {
    Air air;
    // listSession gives an array only once the worker's start-up has registered its actions, so
    // this waits for start-up.
    ASSERT_TRUE(eventually([&] { return air.ask("listSession").value.is_array(); }));
    EXPECT_EQ(air.ask("listSession").value.dump(),
              R"([{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}])");

    Json request = {{"devAddr", "26011F2E"}, {"payload", "CAFE"}, {"sf", 7}, {"power", 20}};
    ASSERT_EQ(air.ask("sendpkt", request).errorText(), "");
    ASSERT_EQ(air.ask("sendpkt", request).errorText(), "");
    auto lines = air.transmitted(2);
    ASSERT_EQ(lines.size(), 2u);
    LoraWanSession session = abpSession();
    for (uint16_t i = 0; i < 2; ++i) {
        const Json& tx = lines[i];
        EXPECT_EQ(tx["freq_hz"], 923200000);
        EXPECT_EQ(tx["rf_power"], 20);
        EXPECT_EQ(tx["invert_pol"], true);
        Bytes frame = testsupport::hexBytes(tx["payload"].get<std::string>());
        ASSERT_GE(frame.size(), 12u);
        EXPECT_EQ(frame[0], 0x60);  // unconfirmed data down
        // Bytes 6 and 7 are the little-endian FCnt, so the first frame carries 0 and the second
        // carries 1.
        EXPECT_EQ(frame[6] | frame[7] << 8, i);
        MacPayload m = parseMacPayload(frame, session);
        EXPECT_EQ(m.fPort, std::optional<uint8_t>(165));
        EXPECT_EQ(m.frmPayload, (Bytes{0xCA, 0xFE}));
        // The MIC checks out with the local session's NwkSKey, which shows the worker signed the
        // frame with the configured key.
        EXPECT_TRUE(verifyMic(m, session));
    }
    // Two sends move the downlink counter from 0 to 2.
    EXPECT_EQ(air.ask("listSession").value[0]["fCntDn"], 2);

    // A session added by hand starts at 0 and replaces nothing else; once deleted, nothing is sent
    // and the request fails.
    EXPECT_EQ(air.ask("addSession", {{"devAddr", "01020304"},
                                     {"netId", "000013"},
                                     {"nwkSKey", "0F0E0D0C0B0A09080706050403020100"},
                                     {"appSKey", "000102030405060708090A0B0C0D0E0F"}})
                  .value,
              Json(true));
    // The hand-added session keeps its own counter, so this frame's FCnt is 0 even though the ABP
    // session is already at 2.
    ASSERT_EQ(air.ask("sendpkt", {{"devAddr", "01020304"}, {"payload", "01"}}).errorText(), "");
    lines = air.transmitted(3);
    ASSERT_EQ(lines.size(), 3u);
    Bytes third = testsupport::hexBytes(lines[2]["payload"].get<std::string>());
    // Bytes 1 to 4 hold the DevAddr field.
    EXPECT_EQ(toHex(std::span(third).subspan(1, 4)), "01020304");
    EXPECT_EQ(third[6] | third[7] << 8, 0);
    EXPECT_TRUE(air.ask("deleteSession", {{"devAddr", "01020304"}}).value.is_null());
    // errorAs gives nothing unless the failure is a ResponseError, and the ASSERT below checks for
    // that.
    const auto noSession = air.ask("sendpkt", {{"devAddr", "01020304"}, {"payload", "02"}}).errorAs<ResponseError>();
    ASSERT_TRUE(noSession);
    EXPECT_EQ(noSession->remoteMessage, "no session for DevAddr 01020304");
    // Sends go on air in the order they are asked for: the next frame on air is the one after.
    ASSERT_EQ(air.ask("sendpkt", request).errorText(), "");
    // The refused send put nothing on air, so the fourth line is this ABP send.
    lines = air.transmitted(4);
    ASSERT_EQ(lines.size(), 4u);
    Bytes fourth = testsupport::hexBytes(lines[3]["payload"].get<std::string>());
    EXPECT_EQ(toHex(std::span(fourth).subspan(1, 4)), "26011F2E");
}
