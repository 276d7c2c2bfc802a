// The worker's downlink and session actions: "sendpkt" against a real worker thread whose packets
// go to a recording "lora" thread, and the session table actions on a context of their own.
#include "support/json_recorder.h"
#include "support/sx1301_section.h"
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

// The device address of the one ABP device in lorawanConf(); every test that reads or checks the
// server's session looks it up by this address.
const DevAddr kAddr = parseHexByteArray<4>("26011F2E");
// The two session keys equal lorawanConf()'s nwkSKey and appSKey, so testSession() can check the
// MIC of a frame the worker built and decrypt its payload.
const AesKey kNwkSKey = parseHexByteArray<16>("0FC6D1207101BA3E6C3D096E4657EA9A");
const AesKey kAppSKey = parseHexByteArray<16>("00CF3BA3E3CC6CC2887CA4115725F521");

Json lorawanConf() {
    return parseJson(R"({"region":"AS_923_925","otaa":[],"abp":[{"devAddr":"26011F2E","netId":"000013",
        "appSKey":"00CF3BA3E3CC6CC2887CA4115725F521","nwkSKey":"0FC6D1207101BA3E6C3D096E4657EA9A"}]})");
}

// Each call builds a new context with its own session table, so a row or test that changes
// counters or sessions never affects another; the log callback drops every message.
WorkerContextRef contextWithAbpDevice() {
    auto context = std::make_shared<WorkerContext>();
    context->sessionManager = newLoraWanSessionManager(lorawanConf(), [](std::string_view) {});
    return context;
}

using testsupport::JsonRecorder;

// A bus with "main", a recording "lora" (unless `withLora` is false) and a bare "worker" thread
// on which the handlers run with a context the test owns.
struct DownlinkBus {
    // Declared before `bus`, so it is built first and destroyed after it; the "lora" handler holds
    // a raw pointer to it, and that pointer stays valid as long as the bus thread can run.
    JsonRecorder lora;
    Bus bus;
    // Holds the single ABP session at counters 0; `transmit` is set in the constructor once the
    // bus has started.
    WorkerContextRef context = contextWithAbpDevice();

    explicit DownlinkBus(bool withLora = true) {
        if (withLora) {
            JsonRecorder* r = &lora;
            // Every "send" message reaching "lora" is recorded whole, so `packets()` can later
            // turn each one back into a LoraWanPacket.
            bus.addThread("lora", [r](ThreadProxy& p) {
                p.on("send", [r](Json d) { return testsupport::record(r, std::move(d)); });
            });
        }
        // The worker thread gets no handlers of its own; tests run handler code on it through
        // onThread().
        bus.addThread("worker");
        bus.start();
        // Handlers running on the worker thread hand their packets to "lora" through this; with
        // `withLora` false there is no such thread, and FailedHandOverLeavesTheCounter expects
        // "Cannot find lora".
        context->transmit = tavrin::threads::loraTransmit(bus.thread("worker"));
    }

    // Runs a handler on the worker thread and waits for its outcome.
    Outcome sendpkt(Json data) {
        // The context's shared pointer and a copy of `data` go into the lambda, so the handler
        // does not depend on the caller's objects.
        auto f = onThread(bus.thread("worker"), [ctx = context, data](ThreadProxy&) {
            return workerSendpktHandler(ctx, data);
        });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void
        // and this one returns an Outcome.
        EXPECT_TRUE(ready(f));
        return f.get();
    }
    // The server-side downlink counter for kAddr; this relies on that session existing, which
    // contextWithAbpDevice() provides.
    uint32_t fCntDn() { return getSession(*context->sessionManager, kAddr)->fCntDn; }
    // Every packet handed over so far; a one-way message may still be on its way, so it waits a
    // little for `expected` of them.
    std::vector<LoraWanPacket> packets(std::size_t expected) {
        // Waits on the recorder's condition variable for at most 5 s; on timeout it returns what
        // has arrived, so callers assert the size before indexing.
        std::unique_lock lock(lora.mutex);
        lora.cv.wait_for(lock, 5s, [&] { return lora.items.size() >= expected; });
        std::vector<LoraWanPacket> out;
        for (const Json& j : lora.items) out.push_back(to<LoraWanPacket>(j));
        return out;
    }
};

// The device's side of the session, built with the same region, address, NetID and keys; tests set
// its fCntDn before parsing frames with it.
LoraWanSession testSession() { return LoraWanSession(Region::AS_923_925, kAddr, parseHexByteArray<3>("000013"), kNwkSKey, kAppSKey); }

// Two "sendpkt" runs of the same request, in progress at once.
asio::awaitable<Json> twoAtOnce(WorkerContextRef context, Json data) {
    // The `&&` operator of awaitable_operators runs both handler calls at once on the same
    // context, so they compete for the one session's downlink counter.
    co_await (workerSendpktHandler(context, data) && workerSendpktHandler(context, data));
    co_return Json();
}

// The FCnt field of a LoRaWAN frame, little-endian after MHDR (1 byte), DevAddr (4) and FCtrl (1).
// For example, bytes FF FF give 65535 and counter 65536 gives 00 00, that is 0.
uint16_t frameFCnt(const Bytes& frame) { return static_cast<uint16_t>(frame.at(6) | frame.at(7) << 8); }

}  // namespace

TEST(WorkerSendpkt, DefaultsGiveAnUnconfirmedDownlinkOnPort165WithConsecutiveCounters) {
    // From 65,535 the counter goes on in 32 bits: the frames carry its low half (FF FF, then 00 00)
    // and their MIC and encryption take its upper half.
    for (const uint32_t start : {41u, 65535u}) {
        DownlinkBus b;
        // Sets the server's counter, so the first frame uses `start` and the second `start + 1`;
        // for 65535 these are 65535 and 65536.
        getSession(*b.context->sessionManager, kAddr)->fCntDn = start;
        // Mixed-case hexadecimal is accepted for both the address and the payload; no radio
        // setting is given, so all of them take their defaults.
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
            // The frame carries only the low 16 bits: (65535 + 1) & 0xFFFF = 0, while for start 41
            // the values are 41 and 42.
            EXPECT_EQ(frameFCnt(p.payload), (start + i) & 0xFFFF) << start;
            MacPayload m = parseMacPayload(p.payload, session);
            EXPECT_EQ(mType(m), MType::UNCONFIRMED_DATA_DOWN);
            EXPECT_EQ(m.fPort, std::optional<uint8_t>(165));
            EXPECT_EQ(m.frmPayload, (Bytes{0xA1, 0xB2, 0xC3})) << start;
            // The MIC only verifies if the device session's full 32-bit counter matches the one
            // the server used, which is why session.fCntDn was set to `start`.
            EXPECT_TRUE(verifyMic(m, session)) << start;
            // Brings the device's session up to this frame's counter before the next frame is
            // checked, as a device following the counter would.
            syncFCnt(session, m);
        }
        // Two successful sends take exactly two counter values.
        EXPECT_EQ(b.fCntDn(), start + 2);
    }
}

TEST(WorkerSendpkt, GivenRadioSettingsAreUsed) {
    DownlinkBus b;
    // The empty payload and power -128 are accepted: this context has no radio limits, so power is
    // checked only against the 8-bit range (see "power 200" below).
    Json data = {{"devAddr", "26011F2E"}, {"payload", ""},   {"freq", 868100000},
                 {"invert", false},       {"power", -128}, {"sf", 12},
                 {"cr", 7}};
    ASSERT_EQ(b.sendpkt(data).errorText(), "");
    auto packets = b.packets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].freq, 868100000u);
    EXPECT_FALSE(packets[0].invert());
    EXPECT_EQ(packets[0].power, -128);
    EXPECT_EQ(packets[0].sf(), SpreadingFactor::SF_12);
    EXPECT_EQ(packets[0].cr(), CodeRate::CR_4_7);
}

// Each member of a downlink request is taken as given or refused by name with what it must be;
// a member left out (or null) takes its default. The band and the powers come from the radio
// configuration: radio_0's type, or its tx_freq_min / tx_freq_max, and the TX gain table.
TEST(WorkerSendpkt, RequestMembersAreTakenOrRefusedByName) {
    // One unchanged section and three variants give the limit sets the rows use: the radio type's
    // band, narrow tx_freq bounds, narrow bounds on a radio that does not send, and no limits at
    // all.
    Json section = parseJson(testsupport::kFullSx1301Section);  // SX1257 on radio_0, powers -6 and 14
    const std::optional<DownlinkLimits> sx1257 = downlinkLimits(Json{{"SX1301_conf", section}});
    section["radio_0"]["tx_freq_min"] = 920000000;
    section["radio_0"]["tx_freq_max"] = 925000000;
    const std::optional<DownlinkLimits> narrow = downlinkLimits(Json{{"SX1301_conf", section}});
    // This keeps the narrow bounds too, so `silent` differs from `narrow` only by tx_enable.
    section["radio_0"]["tx_enable"] = false;
    const std::optional<DownlinkLimits> silent = downlinkLimits(Json{{"SX1301_conf", section}});
    const std::optional<DownlinkLimits> unreadable;
    const std::string band = " expected (Hz, radio_0's transmit band: SX1257)";
    struct Row {
        const char* name;
        Json data;
        // A reference to one of the limit objects above; the rows must not outlive them.
        const std::optional<DownlinkLimits>& limits;
        std::string error;  // empty: taken
        // Left at its default for refused rows; for taken rows, members not listed here are the
        // defaults a left-out request member gives.
        DownlinkRequest taken = {};
    };
    // A refused member's message echoes its JSON dump (text in quotes, 9.0 as written, the full
    // unsigned value). Note that the default frequency passes the narrow band it lies outside, yet
    // fails with no band at all.
    const Row rows[] = {
        {"all left out", Json::object(), sx1257, ""},
        {"null counts as left out", {{"freq", nullptr}, {"sf", nullptr}, {"payload", nullptr}}, sx1257, ""},
        {"all given", {{"payload", "a1B2"}, {"freq", 868100000}, {"invert", false}, {"power", -6}, {"sf", 7}, {"cr", 8}},
         sx1257, "", {{0xA1, 0xB2}, 868100000, false, -6, SpreadingFactor::SF_7, CodeRate::CR_4_8}},
        {"highest of each", {{"freq", 1020000000}, {"power", 14}, {"sf", 12}, {"cr", 6}}, sx1257, "",
         {{}, 1020000000, true, 14, SpreadingFactor::SF_12, CodeRate::CR_4_6}},
        {"frequency 0", {{"freq", 0}}, sx1257, "freq 0: an integer from 860000000 to 1020000000" + band},
        {"frequency -1", {{"freq", -1}}, sx1257, "freq -1: an integer from 860000000 to 1020000000" + band},
        {"2.4 GHz", {{"freq", 2400000000LL}}, sx1257, "freq 2400000000: an integer from 860000000 to 1020000000" + band},
        {"frequency as text", {{"freq", "923200000"}}, sx1257,
         "freq \"923200000\": an integer from 860000000 to 1020000000" + band},
        {"frequency with a fraction", {{"freq", 923200000.5}}, sx1257,
         "freq 923200000.5: an integer from 860000000 to 1020000000" + band},
        {"outside the file's band", {{"freq", 919999999}}, narrow,
         "freq 919999999: an integer from 920000000 to 925000000 expected (Hz, radio_0's transmit band: tx_freq_min "
         "to tx_freq_max)"},
        {"the default outside the file's band", Json::object(), narrow, ""},
        {"inside the file's band", {{"freq", 925000000}}, narrow, "", {{}, 925000000}},
        {"radio_0 does not send", Json::object(), silent,
         "freq 923200000: no transmit band (radio_0, which sends, has tx_enable false)"},
        {"payload as a number", {{"payload", 12}}, sx1257, "payload 12: hexadecimal text expected (two digits a byte)"},
        {"payload as an array", {{"payload", {1, 2}}}, sx1257,
         "payload [1,2]: hexadecimal text expected (two digits a byte)"},
        {"odd digits", {{"payload", "ABC"}}, sx1257, "payload \"ABC\": hexadecimal text expected (two digits a byte)"},
        {"not a digit", {{"payload", "0G"}}, sx1257, "payload \"0G\": hexadecimal text expected (two digits a byte)"},
        {"sf 13", {{"sf", 13}}, sx1257, "sf 13: an integer from 7 to 12 expected"},
        {"sf -3", {{"sf", -3}}, sx1257, "sf -3: an integer from 7 to 12 expected"},
        {"sf as text", {{"sf", "SF9"}}, sx1257, "sf \"SF9\": an integer from 7 to 12 expected"},
        {"cr 4", {{"cr", 4}}, sx1257, "cr 4: an integer from 5 to 8 expected (coding rate 4/5 to 4/8)"},
        {"cr 9.0", {{"cr", 9.0}}, sx1257, "cr 9.0: an integer from 5 to 8 expected (coding rate 4/5 to 4/8)"},
        {"power above the table", {{"power", 127}}, sx1257,
         "power 127: an integer from -6 to 14 expected (dBm, the TX gain table's rf_power)"},
        {"power below the table", {{"power", -7}}, sx1257,
         "power -7: an integer from -6 to 14 expected (dBm, the TX gain table's rf_power)"},
        {"power as a fraction", {{"power", 10.5}}, sx1257,
         "power 10.5: an integer from -6 to 14 expected (dBm, the TX gain table's rf_power)"},
        {"power far out", {{"power", UINT64_MAX}}, sx1257,
         "power 18446744073709551615: an integer from -6 to 14 expected (dBm, the TX gain table's rf_power)"},
        {"without a readable radio section: any 32-bit frequency", {{"freq", 4294967295LL}, {"power", -128}},
         unreadable, "", {{}, 4294967295u, true, -128}},
        {"without a readable radio section: not beyond 32 bits", {{"freq", 4294967296LL}}, unreadable,
         "freq 4294967296: an integer from 0 to 4294967295 expected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        DownlinkRequest r;
        // readDownlinkRequest reports a refused member by throwing ValueError; anything else
        // escapes and fails the test.
        try {
            r = readDownlinkRequest(row.data, row.limits);
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error);
        // A refused row has no request to compare.
        if (!error.empty()) continue;
        EXPECT_EQ(r.payload, row.taken.payload);
        EXPECT_EQ(r.freq, row.taken.freq);
        EXPECT_EQ(r.invert, row.taken.invert);
        EXPECT_EQ(r.power, row.taken.power);
        EXPECT_EQ(r.sf, row.taken.sf);
        EXPECT_EQ(r.cr, row.taken.cr);
    }
}

// The limits a configuration gives: the radio type's band unless radio_0 has its own bounds (each
// on its own), none for a radio_0 that does not send, the TX gain table's lowest and highest power,
// and nothing at all for a section the radio cannot start with.
TEST(WorkerSendpkt, LimitsOfTheRadioConfiguration) {
    // Each row changes only radio_0 and expects the section otherwise as the support file gives
    // it, so both powers stay -6 and 14.
    struct Row {
        const char* name;
        // update() merges at radio_0's top level, so listed keys replace the file's values and the
        // others stay.
        Json radio0;  // merged into radio_0
        std::optional<std::pair<uint32_t, uint32_t>> band;
        std::string source;  // or the reason for no band
    };
    // A single bound replaces only its own side of the type's band, and the source names both
    // parts. Bounds that are not integers are ignored entirely, falling back to SX1257.
    const Row rows[] = {
        {"SX1257", Json::object(), std::pair{860000000u, 1020000000u}, "SX1257"},
        {"SX1255", {{"type", "SX1255"}, {"freq", 433500000}}, std::pair{400000000u, 510000000u}, "SX1255"},
        {"both bounds", {{"tx_freq_min", 923000000}, {"tx_freq_max", 924000000}}, std::pair{923000000u, 924000000u},
         "tx_freq_min to tx_freq_max"},
        {"lower bound only", {{"tx_freq_min", 915000000}}, std::pair{915000000u, 1020000000u}, "tx_freq_min and SX1257"},
        {"upper bound only", {{"tx_freq_max", 928000000}}, std::pair{860000000u, 928000000u}, "SX1257 and tx_freq_max"},
        {"bounds that are not integers", {{"tx_freq_min", "9e8"}, {"tx_freq_max", 9.2e8}},
         std::pair{860000000u, 1020000000u}, "SX1257"},
        {"no transmission", {{"tx_enable", false}}, std::nullopt, "radio_0, which sends, has tx_enable false"},
        {"disabled", {{"enable", false}}, std::nullopt, "radio_0, which sends, is not enabled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json section = parseJson(testsupport::kFullSx1301Section);
        section["radio_0"].update(row.radio0);
        const std::optional<DownlinkLimits> limits = downlinkLimits(Json{{"SX1301_conf", section}});
        // A radio_0 that does not send still gives limits, with a reason in place of a band; only
        // an unusable section gives none.
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->minPower, -6);
        EXPECT_EQ(limits->maxPower, 14);
        // Checking band presence first keeps `band->` from being read when there is no band.
        ASSERT_EQ(limits->band.has_value(), row.band.has_value());
        if (!row.band) {
            // `noBand` is the reason text that appears after "no transmit band" in the request
            // error above.
            EXPECT_EQ(limits->noBand, row.source);
            continue;
        }
        EXPECT_EQ(limits->band->minHz, row.band->first);
        EXPECT_EQ(limits->band->maxHz, row.band->second);
        EXPECT_EQ(limits->band->source, row.source);
    }
    Json section = parseJson(testsupport::kFullSx1301Section);
    // Removes every TX gain table entry tx_lut_0 to tx_lut_15.
    for (int k = 0; k < 16; ++k) section.erase("tx_lut_" + std::to_string(k));
    // A section without a TX gain table is one the radio does not start with.
    EXPECT_FALSE(downlinkLimits(Json{{"SX1301_conf", section}}));
    section["radio_0"]["type"] = "SX9999";
    EXPECT_FALSE(downlinkLimits(Json{{"SX1301_conf", section}}));
    // A configuration without an SX1301_conf member gives no limits either.
    EXPECT_FALSE(downlinkLimits(Json::object()));
}

TEST(WorkerSendpkt, MalformedRequestsFailAndChangeNothing) {
    DownlinkBus b;
    struct Row {
        Json data;
        std::string error;
    };
    // A missing devAddr is read as the empty text, so its message shows "". Power is refused
    // against -128..127 because this context has no radio limits.
    const Row rows[] = {
        {{{"devAddr", "26011F"}, {"payload", "00"}}, "devAddr \"26011F\": 8 hexadecimal digits expected"},
        {{{"payload", "00"}}, "devAddr \"\": 8 hexadecimal digits expected"},  // missing: the empty text
        {{{"devAddr", "26011F2E"}, {"payload", "ABC"}}, "payload \"ABC\": hexadecimal text expected (two digits a byte)"},
        {{{"devAddr", "26011F2E"}, {"payload", "00"}, {"power", 200}}, "power 200: an integer from -128 to 127 expected"},
        {{{"devAddr", "26011F2E"}, {"payload", "00"}, {"sf", 13}}, "sf 13: an integer from 7 to 12 expected"},
        // 13 bytes of headers, FPort and MIC around the payload: 244 bytes make a 257-byte frame.
        {{{"devAddr", "26011F2E"}, {"payload", std::string(2 * 244, 'A')}},
         "Downlink frame too long: 257 bytes, at most 256"},
        {{{"devAddr", "26011F2E"}, {"payload", std::string(2 * 1000, 'A')}},
         "Downlink frame too long: 1013 bytes, at most 256"},
    };
    // The request's dump is printed with any mismatch, to tell the rows apart.
    for (const Row& row : rows) EXPECT_EQ(b.sendpkt(row.data).errorText(), row.error) << row.data.dump();
    // No refused request used up a downlink counter value.
    EXPECT_EQ(b.fCntDn(), 0u);
    // Nothing went to the LoRa thread: the next good request, the longest frame, is the first
    // packet it sees, whole.
    ASSERT_EQ(b.sendpkt({{"devAddr", "26011F2E"}, {"payload", std::string(2 * 243, 'A')}}).errorText(), "");
    auto packets = b.packets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 256u);
    // Counter 0 in the frame confirms that none of the refused requests took a value.
    EXPECT_EQ(frameFCnt(packets[0].payload), 0);
    EXPECT_EQ(b.fCntDn(), 1u);
}

// The session lookup comes first: the bad payload and power are never reported, only the unknown
// address.
TEST(WorkerSendpkt, DeviceWithoutSessionFailsWithoutReadingTheRest) {
    DownlinkBus b;
    Outcome out = b.sendpkt({{"devAddr", "01020304"}, {"payload", "not hex"}, {"power", 1000}});
    EXPECT_EQ(out.errorText(), "no session for DevAddr 01020304");
    // A failed request leaves the worker able to serve the next one for a known device.
    ASSERT_EQ(b.sendpkt({{"devAddr", "26011F2E"}, {"payload", "01"}}).errorText(), "");
    EXPECT_EQ(b.packets(1).size(), 1u);
}

// Without a "lora" thread the handover fails after the frame is built, and the counter stays at 0,
// so the value is not consumed.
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
    // Runs both overlapping requests in one call on the worker thread and waits until both have
    // finished.
    auto f = onThread(b.bus.thread("worker"), [ctx = b.context, data](ThreadProxy&) { return twoAtOnce(ctx, data); });
    ASSERT_TRUE(ready(f));
    ASSERT_EQ(f.get().errorText(), "");
    auto packets = b.packets(2);
    ASSERT_EQ(packets.size(), 2u);
    // A set of the two counters has one element if a value was reused, so comparing it to {0, 1}
    // checks both distinctness and the values.
    std::set<uint16_t> counters{frameFCnt(packets[0].payload), frameFCnt(packets[1].payload)};
    EXPECT_EQ(counters, (std::set<uint16_t>{0, 1}));
    EXPECT_EQ(b.fCntDn(), 2u);
}

// ---- session table ----

TEST(WorkerSessions, ListShowsIdentifiersAndCountersInOrder) {
    auto context = contextWithAbpDevice();
    // Members come in this order, with hex in upper case, and the counters are those of the live
    // session.
    EXPECT_EQ(workerListSessionHandler(*context).dump(),
              R"([{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}])");
    // Clearing the table directly shows that an empty table lists as an empty array rather than
    // null.
    context->sessionManager->sessions.clear();
    EXPECT_EQ(workerListSessionHandler(*context).dump(), "[]");
}

TEST(WorkerSessions, AddSessionCreatesOrReplacesAndLogsEveryFailure) {
    // A complete request for a second address; each row merges its patch over it.
    const Json good = {{"devAddr", "01020304"},
                       {"netId", "00000A"},
                       {"nwkSKey", "000102030405060708090a0b0c0d0e0f"},
                       {"appSKey", "0FC6D1207101BA3E6C3D096E4657EA9A"}};
    struct Row {
        std::string name;
        Json patch;  // merged into `good`
        bool result;
        std::string line;  // written on failure
    };
    // The region is optional and, when given, must match an enum name in its exact case. A member
    // of the wrong JSON kind is read as the empty text, as "number for text" shows.
    const Row rows[] = {
        {"no region", Json::object(), true, ""},
        {"region name", {{"region", "EU_863_870"}}, true, ""},
        {"region of another case", {{"region", "as_923_925"}}, false, "Invalid enum value: as_923_925\n"},
        // A key's digits are never written, not even a wrong key's.
        {"short key", {{"nwkSKey", "000102030405060708090a0b0c0d0e"}}, false, "nwkSKey: 32 hexadecimal digits expected\n"},
        {"bad key digit", {{"appSKey", "000102030405060708090a0b0c0d0e0X"}}, false,
         "appSKey: 32 hexadecimal digits expected\n"},
        {"bad address digit", {{"devAddr", "0102030X"}}, false, "devAddr \"0102030X\": 8 hexadecimal digits expected\n"},
        {"number for text", {{"netId", 10}}, false, "netId \"\": 6 hexadecimal digits expected\n"},
    };
    for (const Row& row : rows) {
        auto context = contextWithAbpDevice();
        auto existing = getSession(*context->sessionManager, kAddr);
        Json data = good;
        data.update(row.patch);
        // Failures are written to stdout, one line each with a trailing newline; a success writes
        // nothing.
        testing::internal::CaptureStdout();
        Json result = workerAddSessionHandler(*context, data);
        std::string out = testsupport::capturedStdout();
        EXPECT_EQ(result, Json(row.result)) << row.name;
        EXPECT_EQ(out, row.line) << row.name;
        auto added = getSession(*context->sessionManager, parseHexByteArray<4>("01020304"));
        EXPECT_EQ(added != nullptr, row.result) << row.name;
        // A success adds a second session next to the configured one; a failure adds nothing.
        EXPECT_EQ(context->sessionManager->sessions.size(), row.result ? 2u : 1u) << row.name;
        // The existing session's pointer is unchanged, so adding another address leaves it
        // untouched.
        EXPECT_EQ(getSession(*context->sessionManager, kAddr), existing) << row.name;
    }
}

TEST(WorkerSessions, AddSessionReplacesWithFreshCounters) {
    auto context = contextWithAbpDevice();
    auto old = getSession(*context->sessionManager, kAddr);
    // Counters set away from 0, so the list below can show that replacement resets them.
    old->fCntUp = 7;
    old->fCntDn = 9;
    Json data = {{"region", "AS_923_925"},
                 {"devAddr", "26011F2E"},
                 {"netId", "000014"},
                 {"nwkSKey", "0FC6D1207101BA3E6C3D096E4657EA9A"},
                 {"appSKey", "00CF3BA3E3CC6CC2887CA4115725F521"}};
    // The same address with a new NetID replaces the session rather than adding one: the list has
    // a single entry, with NetID 000014 and both counters back at 0.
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
    // A null request, an absent, empty or non-text address, and an unknown address all delete
    // nothing without an error. Lower case matches the configured device, while a short address
    // throws.
    const Row rows[] = {
        {Json(), 1, ""},
        {Json::object(), 1, ""},
        {{{"devAddr", ""}}, 1, ""},
        {{{"devAddr", 5}}, 1, ""},  // another kind: the empty default
        {{{"devAddr", "01020304"}}, 1, ""},
        {{{"devAddr", "26011f2e"}}, 0, ""},
        {{{"devAddr", "26011F"}}, 1, "devAddr \"26011F\": 8 hexadecimal digits expected"},
    };
    for (const Row& row : rows) {
        auto context = contextWithAbpDevice();
        std::string error;
        try {
            // A successful delete returns null.
            EXPECT_TRUE(workerDeleteSessionHandler(*context, row.data).is_null());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error) << row.data.dump();
        // The table size shows whether the one configured session was removed.
        EXPECT_EQ(context->sessionManager->sessions.size(), row.left) << row.data.dump();
    }
}
