// The worker's downlink and session actions: "sendpkt" against a real worker thread whose packets
// go to a recording "lora" thread, and the session table actions on a context of their own.
#include "support/json_recorder.h"
#include "worker/worker_requests.h"

#include "lorawan/lorawan_session_manager.h"
#include "sx1301/radio_json.h"
#include "support/thread_bus.h"
#include "threads/worker_thread.h"
#include "support/stdout_capture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace tp_test;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const DevAddr kAddr = parseHexByteArray<4>("26011F2E");
const AesKey kNwkSKey = parseHexByteArray<16>("0F0E0D0C0B0A09080706050403020100");
const AesKey kAppSKey = parseHexByteArray<16>("000102030405060708090A0B0C0D0E0F");

Json lorawanConf() {
    return parseJson(R"({"region":"AS_923_925","otaa":[],"abp":[{"devAddr":"26011F2E","netId":"000013",
        "appSKey":"000102030405060708090A0B0C0D0E0F","nwkSKey":"0F0E0D0C0B0A09080706050403020100"}]})");
}

WorkerContextRef contextWithAbpDevice() {
    auto context = std::make_shared<WorkerContext>();
    context->sessionManager = newLoraWanSessionManager(lorawanConf(), [](std::string_view) {});
    return context;
}

using testsupport::JsonRecorder;

// A bus with "main", a recording "lora" (unless `withLora` is false) and a bare "worker" thread
// on which the handlers run with a context the test owns.
struct DownlinkBus {
    JsonRecorder lora;
    Bus bus;
    WorkerContextRef context = contextWithAbpDevice();

    explicit DownlinkBus(bool withLora = true) {
        if (withLora) {
            JsonRecorder* r = &lora;
            bus.addThread("lora", [r](ThreadProxy& p) {
                p.on("send", [r](Json d) { return testsupport::record(r, std::move(d)); });
            });
        }
        bus.addThread("worker");
        bus.start();
        context->transmit = tavrin::threads::loraTransmit(bus.thread("worker"));
    }

    // Runs a handler on the worker thread and waits for its outcome.
    Outcome sendpkt(Json data) {
        auto f = onThread(bus.thread("worker"), [ctx = context, data](ThreadProxy&) {
            return workerSendpktHandler(ctx, data);
        });
        EXPECT_TRUE(ready(f));
        return f.get();
    }
    uint32_t fCntDn() { return getSession(*context->sessionManager, kAddr)->fCntDn; }
    // Every packet handed over so far; a one-way message may still be on its way, so it waits a
    // little for `expected` of them.
    std::vector<LoraWanPacket> packets(std::size_t expected) {
        std::unique_lock lock(lora.mutex);
        lora.cv.wait_for(lock, 5s, [&] { return lora.items.size() >= expected; });
        std::vector<LoraWanPacket> out;
        for (const Json& j : lora.items) out.push_back(to<LoraWanPacket>(j));
        return out;
    }
};

LoraWanSession testSession() { return LoraWanSession(Region::AS_923_925, kAddr, parseHexByteArray<3>("000013"), kNwkSKey, kAppSKey); }

// Two "sendpkt" runs of the same request, in progress at once.
asio::awaitable<Json> twoAtOnce(WorkerContextRef context, Json data) {
    co_await (workerSendpktHandler(context, data) && workerSendpktHandler(context, data));
    co_return Json();
}

uint16_t frameFCnt(const Bytes& frame) { return static_cast<uint16_t>(frame.at(6) | frame.at(7) << 8); }

}  // namespace

TEST(WorkerSendpkt, DefaultsGiveAnUnconfirmedDownlinkOnPort165WithConsecutiveCounters) {
    // From 65,535 the counter goes on in 32 bits: the frames carry its low half (FF FF, then 00 00)
    // and their MIC and encryption take its upper half.
    for (const uint32_t start : {41u, 65535u}) {
        DownlinkBus b;
        getSession(*b.context->sessionManager, kAddr)->fCntDn = start;
        Json data = {{"devAddr", "26011f2e"}, {"payload", "a1B2c3"}};
        ASSERT_EQ(b.sendpkt(data).errorText(), "");
        ASSERT_EQ(b.sendpkt(data).errorText(), "");
        auto packets = b.packets(2);
        ASSERT_EQ(packets.size(), 2u);
        LoraWanSession session = testSession();  // the device, expecting the first frame at `start`
        session.fCntDn = start;
        for (std::size_t i = 0; i < 2; ++i) {
            const LoraWanPacket& p = packets[i];
            EXPECT_EQ(p.mode(), PacketMode::PM_LORA);
            EXPECT_EQ(p.freq, 923200000u);
            EXPECT_EQ(p.power, 14);
            EXPECT_EQ(p.sf(), SpreadingFactor::SF_10);
            EXPECT_EQ(p.cr(), CodeRate::CR_4_5);
            EXPECT_EQ(p.bw(), Bandwidth::BW_125);
            EXPECT_TRUE(p.invert());
            EXPECT_EQ(frameFCnt(p.payload), (start + i) & 0xFFFF) << start;
            MacPayload m = parseMacPayload(p.payload, session);
            EXPECT_EQ(mType(m), MType::UNCONFIRMED_DATA_DOWN);
            EXPECT_EQ(m.fPort, std::optional<uint8_t>(165));
            EXPECT_EQ(m.frmPayload, (Bytes{0xA1, 0xB2, 0xC3})) << start;
            EXPECT_TRUE(verifyMic(m, session)) << start;
            syncFCnt(session, m);
        }
        EXPECT_EQ(b.fCntDn(), start + 2);
    }
}

TEST(WorkerSendpkt, GivenRadioSettingsAreUsed) {
    DownlinkBus b;
    Json data = {{"devAddr", "26011F2E"}, {"payload", ""},   {"freq", 4294967296LL + 868100000LL},
                 {"invert", false},       {"power", -128}, {"sf", 12},
                 {"cr", 7}};
    ASSERT_EQ(b.sendpkt(data).errorText(), "");
    auto packets = b.packets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].freq, 868100000u);  // the low 32 bits
    EXPECT_FALSE(packets[0].invert());
    EXPECT_EQ(packets[0].power, -128);
    EXPECT_EQ(packets[0].sf(), SpreadingFactor::SF_12);
    EXPECT_EQ(packets[0].cr(), CodeRate::CR_4_7);
}

TEST(WorkerSendpkt, SpreadingFactorAndCodeRateMapping) {
    struct Row {
        Json value;
        SpreadingFactor sf;
        CodeRate cr;
    };
    const Row rows[] = {
        {Json(), SpreadingFactor::SF_10, CodeRate::CR_4_5},           // missing: defaults
        {Json("9"), SpreadingFactor::SF_10, CodeRate::CR_4_5},        // another kind: defaults
        {Json(9.0), SpreadingFactor::SF_10, CodeRate::CR_4_5},        // a float is no integer
        {Json(-3), SpreadingFactor::SF_7, CodeRate::CR_4_5},
        {Json(4), SpreadingFactor::SF_7, CodeRate::CR_4_5},
        {Json(6), SpreadingFactor::SF_7, CodeRate::CR_4_6},
        {Json(7), SpreadingFactor::SF_7, CodeRate::CR_4_7},
        {Json(8), SpreadingFactor::SF_8, CodeRate::CR_4_8},
        {Json(9), SpreadingFactor::SF_9, CodeRate::CR_4_8},
        {Json(11), SpreadingFactor::SF_11, CodeRate::CR_4_8},
        {Json(13), SpreadingFactor::SF_12, CodeRate::CR_4_8},
        {Json(UINT64_MAX), SpreadingFactor::SF_12, CodeRate::CR_4_8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(downlinkSpreadingFactor(row.value), row.sf) << row.value.dump();
        EXPECT_EQ(downlinkCodeRate(row.value), row.cr) << row.value.dump();
    }
}

TEST(WorkerSendpkt, MalformedRequestsFailAndChangeNothing) {
    DownlinkBus b;
    struct Row {
        Json data;
        std::string error;
    };
    const std::string lengthError = "lorawan_utils(42, 10) `s.len == 2 * N` ";
    const Row rows[] = {
        {{{"devAddr", "26011F"}, {"payload", "00"}}, lengthError},
        {{{"payload", "00"}}, lengthError},  // missing address: the empty text
        {{{"devAddr", "26011F2E"}, {"payload", "ABC"}}, "Incorrect hex string len"},
        {{{"devAddr", "26011F2E"}, {"payload", "0G"}}, "Invalid hex char `G` (ord 71)"},
        {{{"devAddr", "26011F2E"}, {"payload", "00"}, {"power", 200}}, "value out of range: 200 notin -128 .. 127"},
        {{{"devAddr", "26011F2E"}, {"payload", "00"}, {"power", -129}}, "value out of range: -129 notin -128 .. 127"},
        {{{"devAddr", "26011F2E"}, {"payload", "00"}, {"power", UINT64_MAX}},
         "value out of range: 18446744073709551615 notin -128 .. 127"},
        // 13 bytes of headers, FPort and MIC around the payload: 244 bytes make a 257-byte frame.
        {{{"devAddr", "26011F2E"}, {"payload", std::string(2 * 244, 'A')}},
         "Downlink frame too long: 257 bytes, at most 256"},
        {{{"devAddr", "26011F2E"}, {"payload", std::string(2 * 1000, 'A')}},
         "Downlink frame too long: 1013 bytes, at most 256"},
    };
    for (const Row& row : rows) EXPECT_EQ(b.sendpkt(row.data).errorText(), row.error) << row.data.dump();
    EXPECT_EQ(b.fCntDn(), 0u);
    // Nothing went to the LoRa thread: the next good request, the longest frame, is the first
    // packet it sees, whole.
    ASSERT_EQ(b.sendpkt({{"devAddr", "26011F2E"}, {"payload", std::string(2 * 243, 'A')}}).errorText(), "");
    auto packets = b.packets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 256u);
    EXPECT_EQ(frameFCnt(packets[0].payload), 0);
    EXPECT_EQ(b.fCntDn(), 1u);
}

TEST(WorkerSendpkt, DeviceWithoutSessionFailsWithoutReadingTheRest) {
    DownlinkBus b;
    Outcome out = b.sendpkt({{"devAddr", "01020304"}, {"payload", "not hex"}, {"power", 1000}});
    EXPECT_EQ(out.errorText(), "no session for DevAddr 01020304");
    ASSERT_EQ(b.sendpkt({{"devAddr", "26011F2E"}, {"payload", "01"}}).errorText(), "");
    EXPECT_EQ(b.packets(1).size(), 1u);
}

TEST(WorkerSendpkt, FailedHandOverLeavesTheCounter) {
    DownlinkBus b(/*withLora=*/false);
    EXPECT_EQ(b.sendpkt({{"devAddr", "26011F2E"}, {"payload", "01"}}).errorText(), "Cannot find lora");
    EXPECT_EQ(b.fCntDn(), 0u);
}

// Two requests for one device in progress at once (the first waits for the LoRa thread's name):
// each frame gets its own counter value, never the same one twice.
TEST(WorkerSendpkt, OverlappingRequestsUseDistinctCounters) {
    DownlinkBus b;
    Json data = {{"devAddr", "26011F2E"}, {"payload", "0102"}};
    auto f = onThread(b.bus.thread("worker"), [ctx = b.context, data](ThreadProxy&) { return twoAtOnce(ctx, data); });
    ASSERT_TRUE(ready(f));
    ASSERT_EQ(f.get().errorText(), "");
    auto packets = b.packets(2);
    ASSERT_EQ(packets.size(), 2u);
    std::set<uint16_t> counters{frameFCnt(packets[0].payload), frameFCnt(packets[1].payload)};
    EXPECT_EQ(counters, (std::set<uint16_t>{0, 1}));
    EXPECT_EQ(b.fCntDn(), 2u);
}

// ---- session table ----

TEST(WorkerSessions, ListShowsIdentifiersAndCountersInOrder) {
    auto context = contextWithAbpDevice();
    EXPECT_EQ(workerListSessionHandler(*context).dump(),
              R"([{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}])");
    context->sessionManager->sessions.clear();
    EXPECT_EQ(workerListSessionHandler(*context).dump(), "[]");
}

TEST(WorkerSessions, AddSessionCreatesOrReplacesAndLogsEveryFailure) {
    const Json good = {{"devAddr", "01020304"},
                       {"netId", "00000A"},
                       {"nwkSKey", "000102030405060708090a0b0c0d0e0f"},
                       {"appSKey", "0F0E0D0C0B0A09080706050403020100"}};
    struct Row {
        std::string name;
        Json patch;  // merged into `good`
        bool result;
        std::string line;  // written on failure
    };
    const Row rows[] = {
        {"no region", Json::object(), true, ""},
        {"region name", {{"region", "EU_863_870"}}, true, ""},
        {"region of another case", {{"region", "as_923_925"}}, false, "Invalid enum value: as_923_925\n"},
        {"short key", {{"nwkSKey", "000102030405060708090a0b0c0d0e"}}, false, "lorawan_utils(42, 10) `s.len == 2 * N` \n"},
        {"bad address digit", {{"devAddr", "0102030X"}}, false, "Invalid hex char `X` (ord 88)\n"},
        {"number for text", {{"netId", 10}}, false, "lorawan_utils(42, 10) `s.len == 2 * N` \n"},
    };
    for (const Row& row : rows) {
        auto context = contextWithAbpDevice();
        auto existing = getSession(*context->sessionManager, kAddr);
        Json data = good;
        data.update(row.patch);
        testing::internal::CaptureStdout();
        Json result = workerAddSessionHandler(*context, data);
        std::string out = testsupport::capturedStdout();
        EXPECT_EQ(result, Json(row.result)) << row.name;
        EXPECT_EQ(out, row.line) << row.name;
        auto added = getSession(*context->sessionManager, parseHexByteArray<4>("01020304"));
        EXPECT_EQ(added != nullptr, row.result) << row.name;
        EXPECT_EQ(context->sessionManager->sessions.size(), row.result ? 2u : 1u) << row.name;
        EXPECT_EQ(getSession(*context->sessionManager, kAddr), existing) << row.name;
    }
}

TEST(WorkerSessions, AddSessionReplacesWithFreshCounters) {
    auto context = contextWithAbpDevice();
    auto old = getSession(*context->sessionManager, kAddr);
    old->fCntUp = 7;
    old->fCntDn = 9;
    Json data = {{"region", "AS_923_925"},
                 {"devAddr", "26011F2E"},
                 {"netId", "000014"},
                 {"nwkSKey", "0F0E0D0C0B0A09080706050403020100"},
                 {"appSKey", "000102030405060708090A0B0C0D0E0F"}};
    EXPECT_EQ(workerAddSessionHandler(*context, data), Json(true));
    EXPECT_EQ(workerListSessionHandler(*context).dump(),
              R"([{"netId":"000014","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}])");
}

TEST(WorkerSessions, DeleteSession) {
    struct Row {
        Json data;
        std::size_t left;
        std::string error;
    };
    const Row rows[] = {
        {Json(), 1, ""},
        {Json::object(), 1, ""},
        {{{"devAddr", ""}}, 1, ""},
        {{{"devAddr", 5}}, 1, ""},  // another kind: the empty default
        {{{"devAddr", "01020304"}}, 1, ""},
        {{{"devAddr", "26011f2e"}}, 0, ""},
        {{{"devAddr", "26011F"}}, 1, "lorawan_utils(42, 10) `s.len == 2 * N` "},
    };
    for (const Row& row : rows) {
        auto context = contextWithAbpDevice();
        std::string error;
        try {
            EXPECT_TRUE(workerDeleteSessionHandler(*context, row.data).is_null());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error) << row.data.dump();
        EXPECT_EQ(context->sessionManager->sessions.size(), row.left) << row.data.dump();
    }
}
