// LoRaWAN hot paths: a received 20-byte uplink (parse, decrypt, MIC check), a downlink built and
// encoded, and a join request accepted (MIC check, key derivation, join accept).
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_session_manager.h"

#include <benchmark/benchmark.h>

using namespace tavrin::lorawan;
using namespace tavrin::utils;

namespace {
const char* kNwkSKey = "AEE939482E13749517DAE78A9FB48B2C";
const char* kAppSKey = "78EA5701FD089182A4E289534CD251C0";
const char* kUplink = "40DA1B012600050101FEFA55763491BDD0A889E22230484B441E6085C80065AA4C";  // FCnt 0x0105, FPort 1

Bytes hex(const char* text) { return parseHexBytes(text); }

LoraWanSessionRef session() {
    // Each call creates a fresh session from the fixed keys, so counter changes made by one
    // benchmark never reach another.
    return newLoraWanSession(Region::AS_923_925, DevAddr{0xDA, 0x1B, 0x01, 0x26}, NetId{0x13, 0, 0},
                             parseHexByteArray<16>(kNwkSKey), parseHexByteArray<16>(kAppSKey));
}

void BM_UplinkParseDecryptVerify20(benchmark::State& state) {
    auto s = session();
    // Set once before the loop and never advanced here, so every iteration parses and checks the
    // same frame against the same session state.
    s->fCntUp = 0x0105;
    const Bytes frame = hex(kUplink);
    for (auto _ : state) {
        MacPayload m = parseMacPayload(frame, *s);
        bool ok = verifyMic(m, *s);
        // Both the MIC result and the payload buffer go through DoNotOptimize, so the parse and
        // the check are not optimized away.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m.frmPayload.data());
    }
}
BENCHMARK(BM_UplinkParseDecryptVerify20);

void BM_DownlinkBuildSerialize20(benchmark::State& state) {
    auto s = session();
    const Bytes payload(20, 0x5A);
    for (auto _ : state) {
        MacPayload m = initMacPayload(*s, MType::UNCONFIRMED_DATA_DOWN, 165, payload);
        Bytes wire = serialize(m, *s);
        benchmark::DoNotOptimize(wire.data());
        // The downlink counter advances after each frame, so successive iterations serialize under
        // a new counter rather than repeating one.
        incFCntDn(*s);
    }
}
BENCHMARK(BM_DownlinkBuildSerialize20);

void BM_AcceptJoinRequest(benchmark::State& state) {
    Json conf = parseJson(R"({"region":"AS_923_925","abp":[],"otaa":[{"appEui":"70B3D57ED0001234",
        "devEui":"00FDA254FD7A2A9D","appKey":"2B96DC16D895EAC5D16AA9E46EF442DD","netId":"130000",
        "devAddr":"DA1B0126"}]})");
    // The string callback discards whatever it is given, keeping output out of the measured loop.
    auto manager = newLoraWanSessionManager(conf, [](std::string_view) {});
    // Parsed once outside the loop, so only accept is timed.
    const JoinRequest request = parseJoinRequest(hex("0070B3D57ED000123400FDA254FD7A2A9DB7C489A1F489"));
    for (auto _ : state) {
        manager->usedDevNonces.clear();  // the same request again would be a replay
        auto packet = accept(*manager, request);
        benchmark::DoNotOptimize(packet->payload.data());
    }
}
BENCHMARK(BM_AcceptJoinRequest);
}  // namespace

// Supplies main, which runs the three benchmarks registered above.
BENCHMARK_MAIN();
