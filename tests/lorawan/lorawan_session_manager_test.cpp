/*
 * Tests the session manager built from a JSON configuration holding a region, an otaa list of
 * devices that must join, and an abp list that becomes sessions at once. build wraps the
 * constructor so each test sees either the manager with its captured log lines or the error text.
 * signedRequest re-signs the reference join request so it passes or fails the MIC by choice of
 * key. The join tests then follow accept and answerJoin through session replacement, fresh keys
 * and the per-device DevNonce history.
 */
#include "lorawan/lorawan_session_manager.h"

#include "lorawan_test_util.h"
#include "support/lorawan_vectors.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::utils;

namespace {
// After build, exactly one of manager and error is set; lines holds every line given to the log
// callback, including lines written before a failure.
struct Built {
    LoraWanSessionManagerRef manager;
    std::vector<std::string> lines;
    std::string error;
};

// Only LoraWanSessionManagerError is caught, so any other exception still fails the calling test.
Built build(const Json& conf) {
    Built b;
    try {
        b.manager = newLoraWanSessionManager(conf, [&](std::string_view line) { b.lines.emplace_back(line); });
    } catch (const LoraWanSessionManagerError& e) {
        b.error = e.what();
    }
    return b;
}

// The reference OTAA device; appEui is lowercase here, while log lines print it upper case.
Json otaaDevice() {
    return Json{{"appEui", "702a7e8504e824b6"}, {"devEui", vectors::kDevEui}, {"appKey", vectors::kAppKey},
                {"netId", vectors::kNetId},     {"devAddr", vectors::kDevAddr}};
}

// An ABP device at the given address with the given key and netId 000013, which becomes NetId{0,
// 0, 0x13}.
Json abpDevice(const char* devAddr, const char* nwkSKey = vectors::kNwkSKey) {
    return Json{{"devAddr", devAddr}, {"netId", "000013"}, {"appSKey", vectors::kAppSKey}, {"nwkSKey", nwkSKey}};
}

Json conf(Json otaa, Json abp) {
    return Json{{"region", "AS_923_925"}, {"otaa", std::move(otaa)}, {"abp", std::move(abp)}};
}

// The reference device's join request with another DevNonce (frame order), signed with `appKeyHex`.
JoinRequest signedRequest(DevNonce devNonce, const char* devEuiHex = vectors::kDevEui,
                          const char* appKeyHex = vectors::kAppKey) {
    // The frame is MHDR, AppEUI at bytes 1-8, DevEUI at 9-16 and DevNonce at 17-18, followed by
    // the MIC over the first 19 bytes at 19-22. Re-signing after the edits means only the chosen
    // key decides whether the MIC passes.
    Bytes frame = hexBytes(vectors::kJoinRequest);
    const Eui64 devEui = parseHexByteArray<8>(devEuiHex);
    std::copy(devEui.begin(), devEui.end(), frame.begin() + 9);
    frame[17] = devNonce[0];
    frame[18] = devNonce[1];
    const Mic mic = cmac(parseHexByteArray<16>(appKeyHex), std::span<const uint8_t>(frame.data(), 19));
    std::copy(mic.begin(), mic.end(), frame.begin() + 19);
    return parseJoinRequest(frame);
}

// Low byte first: nonce(0x0102) is {0x02, 0x01}.
DevNonce nonce(unsigned n) { return DevNonce{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }
}  // namespace

TEST(LorawanSessionManager, EmptyLists) {
    Built b = build(conf(Json::array(), Json::array()));
    ASSERT_TRUE(b.manager) << b.error;
    EXPECT_EQ(b.manager->region, Region::AS_923_925);
    EXPECT_TRUE(b.manager->otaaDevices.empty());
    EXPECT_TRUE(b.manager->sessions.empty());
    EXPECT_TRUE(b.lines.empty());
}

TEST(LorawanSessionManager, LogLinesAndSessions) {
    Built b = build(conf(Json::array({otaaDevice()}), Json::array({abpDevice("26011bda"), abpDevice("01020304")})));
    ASSERT_TRUE(b.manager) << b.error;
    // ABP lines print the address bytes reversed with a 0x prefix, so 26011bda becomes 0xDA1B0126
    // and 01020304 becomes 0x04030201; the OTAA line comes first.
    EXPECT_EQ(b.lines, (std::vector<std::string>{
                           "INFO: OTAA appEui=70B3D57ED0001234 devEui=0004A30B001C0530 => netId=130000 devAddr=DA1B0126",
                           "INFO: ABP devAddr=0xDA1B0126", "INFO: ABP devAddr=0x04030201"}));
    // OTAA devices have no session until they join, so only the two ABP devices are in sessions.
    ASSERT_EQ(b.manager->sessions.size(), 2u);
    auto s = getSession(*b.manager, DevAddr{0x26, 0x01, 0x1B, 0xDA});
    ASSERT_TRUE(s);
    EXPECT_EQ(toHex(s->nwkSKey()), vectors::kNwkSKey);
    EXPECT_EQ(s->netId, (NetId{0, 0, 0x13}));
    EXPECT_EQ(s->region, Region::AS_923_925);
    EXPECT_EQ(b.manager->otaaDevices[0].devAddr, parseHexByteArray<4>(vectors::kDevAddr));
    // No key ever reaches a log line.
    for (const auto& line : b.lines) {
        EXPECT_EQ(line.find(vectors::kNwkSKey), std::string::npos);
        EXPECT_EQ(line.find(vectors::kAppSKey), std::string::npos);
        EXPECT_EQ(line.find(vectors::kAppKey), std::string::npos);
    }
}

// Hex case does not matter for the address: both entries are the same device, both are logged, and
// the second entry's key is the one kept.
TEST(LorawanSessionManager, DuplicateAbpAddressKeepsTheLater) {
    const char* otherKey = "000102030405060708090A0B0C0D0E0F";
    Built b = build(conf(Json::array(), Json::array({abpDevice("26011BDA"), abpDevice("26011bda", otherKey)})));
    ASSERT_TRUE(b.manager) << b.error;
    EXPECT_EQ(b.lines.size(), 2u);
    ASSERT_EQ(b.manager->sessions.size(), 1u);
    EXPECT_EQ(toHex(getSession(*b.manager, DevAddr{0x26, 0x01, 0x1B, 0xDA})->nwkSKey()), otherKey);
}

TEST(LorawanSessionManager, BuildErrors) {
    // A discarded value removes the member; any other value replaces it.
    auto withOtaa = [](const char* key, Json value) {
        Json d = otaaDevice();
        if (value.is_discarded())
            d.erase(key);
        else
            d[key] = std::move(value);
        return conf(Json::array({d}), Json::array());
    };
    auto withAbp = [](const char* key, Json value) {
        Json d = abpDevice("26011BDA");
        d[key] = std::move(value);
        return conf(Json::array(), Json::array({d}));
    };
    Json missingAbp = conf(Json::array(), Json::array());
    missingAbp.erase("abp");
    Json lowerRegion = conf(Json::array(), Json::array());
    lowerRegion["region"] = "as_923_925";
    Json numberRegion = conf(Json::array(), Json::array());
    numberRegion["region"] = 1;
    const Json discarded = Json(Json::value_t::discarded);
    struct Case {
        Json conf;
        std::string message;
    };
    // A region that is not a string prints as empty backticks, so the missing, array and numeric
    // cases share one message; a lowercase region is refused as parseEnum refuses it.
    const std::vector<Case> cases = {
        {Json(), "Unknown region ``"},
        {Json::array(), "Unknown region ``"},
        {numberRegion, "Unknown region ``"},
        {lowerRegion, "Unknown region `as_923_925`"},
        {conf(Json::object(), Json::array()), "Missing otaa or not an array"},
        {missingAbp, "Missing abp or not an array"},
        {conf(Json::array(), "x"), "Missing abp or not an array"},
        // A device's member: the device, the member and what it must hold; what it holds unless it is a key.
        {withOtaa("appEui", "70b3d57ed000123"),
         "OTAA device 0004A30B001C0530: appEui must be 16 hexadecimal digits, not \"70b3d57ed000123\""},
        {withOtaa("appEui", 5), "OTAA device 0004A30B001C0530: appEui must be 16 hexadecimal digits, not 5"},
        {withOtaa("devEui", discarded), "OTAA device #1: devEui is missing (16 hexadecimal digits)"},
        {withOtaa("appKey", "2B3M177244QPS0H3TDN9393800ZG0Q7I"),
         "OTAA device 0004A30B001C0530: appKey must be 32 hexadecimal digits"},
        {withOtaa("netId", "13000"), "OTAA device 0004A30B001C0530: netId must be 6 hexadecimal digits, not \"13000\""},
        {withOtaa("devAddr", "zz1b0126"),
         "OTAA device 0004A30B001C0530: devAddr must be 8 hexadecimal digits, not \"zz1b0126\""},
        {conf(Json::array({"text"}), Json::array()),
         "OTAA device #1 must be an object of appEui, devEui, appKey, netId and devAddr, not \"text\""},
        {withAbp("devAddr", "26011B"), "ABP device #1: devAddr must be 8 hexadecimal digits, not \"26011B\""},
        {withAbp("netId", Json::array()), "ABP device 26011BDA: netId must be 6 hexadecimal digits, not []"},
        {withAbp("appSKey", "00"), "ABP device 26011BDA: appSKey must be 32 hexadecimal digits"},
        {withAbp("nwkSKey", "2B7E151628AED2A6ABF7158809CF4F3"), "ABP device 26011BDA: nwkSKey must be 32 hexadecimal digits"},
        {conf(Json::array(), Json::array({abpDevice("26011bda"), abpDevice("26011f2e", "00112233")})),
         "ABP device 26011F2E: nwkSKey must be 32 hexadecimal digits"},
        {conf(Json::array(), Json::array({abpDevice("26011BDA"), Json{{"devAddr", 7}}})),
         "ABP device #2: devAddr must be 8 hexadecimal digits, not 7"},
        {conf(Json::array(), Json::array({Json{{"devAddr", "26011BDA"}, {"netId", std::string(60, '1')}}})),
         "ABP device 26011BDA: netId must be 6 hexadecimal digits, not \"" + std::string(40, '1') + "\"..."},
    };
    // Devices are named by their DevEUI or devAddr once that member parses, otherwise by their
    // 1-based position. Key members are never echoed, and a value longer than 40 characters is cut
    // to 40 with ... appended.
    for (const Case& c : cases) {
        Built b = build(c.conf);
        EXPECT_FALSE(b.manager) << c.message;
        EXPECT_EQ(b.error, c.message) << c.conf.dump();
    }
}

TEST(LorawanSessionManager, LinesBeforeAFailureAreWritten) {
    Json c = conf(Json::array({otaaDevice()}), Json::array());
    c.erase("abp");
    Built b = build(c);
    EXPECT_EQ(b.error, "Missing abp or not an array");
    // The OTAA line is already written when the missing abp list is found, so the otaa list is
    // handled before abp is checked.
    EXPECT_EQ(b.lines.size(), 1u);
}

// Without a log callback, each line goes to standard output followed by a newline.
TEST(LorawanSessionManager, DefaultLogWritesOneLineToStandardOutput) {
    ::testing::internal::CaptureStdout();
    newLoraWanSessionManager(conf(Json::array(), Json::array({abpDevice("26011BDA")})));
    EXPECT_EQ(::testsupport::capturedStdout(), "INFO: ABP devAddr=0xDA1B0126\n");
}

TEST(LorawanSessionManager, GetAndDelete) {
    Built b = build(conf(Json::array(), Json::array({abpDevice("26011BDA")})));
    ASSERT_TRUE(b.manager);
    DevAddr known{0x26, 0x01, 0x1B, 0xDA};
    DevAddr unknown{1, 2, 3, 4};
    EXPECT_FALSE(getSession(*b.manager, unknown));
    // Deleting an unknown address leaves the sessions unchanged.
    delSession(*b.manager, unknown);
    EXPECT_EQ(b.manager->sessions.size(), 1u);
    delSession(*b.manager, known);
    EXPECT_FALSE(getSession(*b.manager, known));
}

TEST(LorawanSessionManager, AcceptReferenceJoinRequest) {
    Built b = build(conf(Json::array({otaaDevice()}), Json::array()));
    ASSERT_TRUE(b.manager) << b.error;
    // Replaces the random source with one that returns the reference AppNonce, and the ASSERT
    // checks that exactly three bytes are asked for; the answer must then equal the reference join
    // accept.
    b.manager->randomBytes = [](uint8_t* out, std::size_t n) {
        Bytes nonce = hexBytes(vectors::kAppNonce);
        ASSERT_EQ(n, nonce.size());
        std::copy(nonce.begin(), nonce.end(), out);
    };
    auto packet = accept(*b.manager, parseJoinRequest(hexBytes(vectors::kJoinRequest)));
    ASSERT_TRUE(packet);
    EXPECT_EQ(toHex(packet->payload), vectors::kJoinAcceptWire);
    // The answer is a LoRa downlink at power 14 on 923200000 Hz, SF_10 on 125 kHz with CR_4_5 and
    // inverted polarity.
    EXPECT_EQ(packet->power, 14);
    EXPECT_EQ(packet->freq, 923200000u);
    EXPECT_EQ(packet->mode(), PacketMode::PM_LORA);
    EXPECT_TRUE(packet->invert());
    EXPECT_EQ(packet->bw(), Bandwidth::BW_125);
    EXPECT_EQ(packet->sf(), SpreadingFactor::SF_10);
    EXPECT_EQ(packet->cr(), CodeRate::CR_4_5);
    // Accepting also installs a session at the configured devAddr, with keys derived from the
    // AppNonce and the request's DevNonce.
    auto s = getSession(*b.manager, parseHexByteArray<4>(vectors::kDevAddr));
    ASSERT_TRUE(s);
    EXPECT_EQ(toHex(s->nwkSKey()), vectors::kNwkSKey);
    EXPECT_EQ(toHex(s->appSKey()), vectors::kAppSKey);
}

TEST(LorawanSessionManager, AcceptRefusesUnknownDeviceOrBadMic) {
    Built b = build(conf(Json::array({otaaDevice()}), Json::array({abpDevice(vectors::kDevAddr)})));
    ASSERT_TRUE(b.manager);
    // An ABP session already sits at the OTAA device's address; a refused request must leave that
    // same session object in place.
    auto before = getSession(*b.manager, parseHexByteArray<4>(vectors::kDevAddr));
    JoinRequest r = parseJoinRequest(hexBytes(vectors::kJoinRequest));
    JoinRequest otherDev = r;
    otherDev.devEui[7] ^= 1;
    EXPECT_FALSE(accept(*b.manager, otherDev));
    JoinRequest badMic = r;
    badMic.mic[0] ^= 1;
    EXPECT_FALSE(accept(*b.manager, badMic));
    EXPECT_EQ(getSession(*b.manager, parseHexByteArray<4>(vectors::kDevAddr)), before);
}

TEST(LorawanSessionManager, JoinReplacesSessionWithFreshKeysAndCounters) {
    Built b = build(conf(Json::array({otaaDevice()}), Json::array({abpDevice(vectors::kDevAddr)})));
    ASSERT_TRUE(b.manager);
    DevAddr addr = parseHexByteArray<4>(vectors::kDevAddr);
    // Counters are set on the ABP session at the same address so that a reset will show.
    auto abp = getSession(*b.manager, addr);
    abp->fCntUp = 10;
    abp->fCntDn = 20;
    JoinRequest r = parseJoinRequest(hexBytes(vectors::kJoinRequest));
    auto first = accept(*b.manager, r);  // the process's secure random source
    ASSERT_TRUE(first);
    auto s1 = getSession(*b.manager, addr);
    // A join installs a new session object, with both frame counters back at 0.
    EXPECT_NE(s1, abp);
    EXPECT_EQ(s1->fCntUp, 0u);
    EXPECT_EQ(s1->fCntDn, 0u);
    // Without a CFList the answer is MHDR plus one encrypted block, 17 bytes.
    EXPECT_EQ(first->payload.size(), 17u);
    EXPECT_EQ(first->payload[0], 0x20);
    // A second join with a new DevNonce draws a new AppNonce, so both the keys and the answer
    // change.
    const JoinRequest again = signedRequest(nonce(0x0102));
    auto second = accept(*b.manager, again);
    ASSERT_TRUE(second);
    auto s2 = getSession(*b.manager, addr);
    EXPECT_NE(s1->nwkSKey(), s2->nwkSKey());
    EXPECT_NE(first->payload, second->payload);
    // The device side: decrypting the join accept gives back its MIC under the AppKey.
    AesKey appKey = parseHexByteArray<16>(vectors::kAppKey);
    Bytes body(second->payload.begin() + 1, second->payload.end());
    // aes128Encrypt under the AppKey recovers the clear block: AppNonce in bytes 0-2, then NetId,
    // DevAddr, DLSettings 00 and RxDelay 01 in bytes 3-11, and the MIC in bytes 12-15.
    Block clear = aes128Encrypt(appKey, toByteArray<16>(body));
    JoinAccept ja;
    std::copy(clear.begin(), clear.begin() + 3, ja.appNonce.begin());
    ja.netId = parseHexByteArray<3>(vectors::kNetId);
    ja.devAddr = addr;
    ja.rxDelay = 1;
    EXPECT_EQ(toHex(Bytes(clear.begin() + 3, clear.begin() + 12)), std::string(vectors::kNetId) + vectors::kDevAddr + "0001");
    EXPECT_EQ(deriveMic(ja, appKey), (Mic{clear[12], clear[13], clear[14], clear[15]}));
    // The stored keys come from the AppNonce read back from the answer and the request's DevNonce.
    EXPECT_EQ(s2->nwkSKey(), initSessionKeys(appKey, ja.netId, ja.appNonce, again.devNonce).nwkSKey);
}

// A DevNonce that the device already used in an accepted join is refused without an answer and
// without touching the session; the last kDevNonceHistory nonces of each device are remembered,
// and only requests with the right MIC count.
TEST(LorawanSessionManager, ReplayedDevNonceIsRefused) {
    // A second OTAA device with its own DevEUI and address, showing that the nonce history is kept
    // per device.
    const char* otherDevEui = "0004A30B001C0531";
    Json second = otaaDevice();
    second["devEui"] = otherDevEui;
    second["devAddr"] = "26011BDB";
    Built b = build(conf(Json::array({otaaDevice(), second}), Json::array()));
    ASSERT_TRUE(b.manager) << b.error;
    int drawn = 0;
    // Each draw fills distinct bytes from a counter, so drawn counts how many AppNonces were
    // generated.
    b.manager->randomBytes = [&drawn](uint8_t* out, std::size_t n) {
        ++drawn;
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(drawn + i);
    };
    const DevAddr addr = parseHexByteArray<4>(vectors::kDevAddr);
    auto outcome = [&](const JoinRequest& r) { return answerJoin(*b.manager, r).outcome; };

    const JoinRequest first = parseJoinRequest(hexBytes(vectors::kJoinRequest));
    ASSERT_EQ(outcome(first), JoinOutcome::ACCEPTED);
    const LoraWanSessionRef session = getSession(*b.manager, addr);
    ASSERT_TRUE(session);
    session->fCntUp = 7;

    // Replaying the accepted request gives REPLAYED with no join accept, and the fCntUp of 7 shows
    // the session was not replaced.
    const JoinAnswer replay = answerJoin(*b.manager, first);
    EXPECT_EQ(replay.outcome, JoinOutcome::REPLAYED);
    EXPECT_FALSE(replay.joinAccept);
    EXPECT_FALSE(accept(*b.manager, first));
    EXPECT_EQ(getSession(*b.manager, addr), session);
    EXPECT_EQ(session->fCntUp, 7u);
    EXPECT_EQ(drawn, 1);  // no AppNonce drawn for a refused request

    // A wrong MIC neither answers nor uses up the nonce; another device may use the same nonce.
    JoinRequest forged = signedRequest(nonce(0x0505), vectors::kDevEui, "00000000000000000000000000000001");
    EXPECT_EQ(outcome(forged), JoinOutcome::INVALID_MIC);
    // The same nonce with the right MIC is then accepted, so the forged attempt was not recorded.
    EXPECT_EQ(outcome(signedRequest(nonce(0x0505))), JoinOutcome::ACCEPTED);
    // The first DevNonce is accepted for the other DevEUI because each device has its own history.
    EXPECT_EQ(outcome(signedRequest(first.devNonce, otherDevEui)), JoinOutcome::ACCEPTED);
    JoinRequest unknown = first;
    unknown.devEui[0] ^= 0xFF;
    EXPECT_EQ(outcome(unknown), JoinOutcome::UNKNOWN_DEVICE);

    // The history keeps the last kDevNonceHistory nonces: after that many further joins the first
    // nonce is forgotten, the second (0x0505) still known.
    for (unsigned n = 0x1000; n < 0x1000 + kDevNonceHistory - 1; ++n)
        ASSERT_EQ(outcome(signedRequest(nonce(n))), JoinOutcome::ACCEPTED) << n;
    // The history held first and 0x0505; kDevNonceHistory - 1 more joins would bring it to
    // kDevNonceHistory + 1 entries, so the oldest, first, was dropped and the size stays at the
    // limit.
    EXPECT_EQ(b.manager->usedDevNonces.at(first.devEui).size(), kDevNonceHistory);
    EXPECT_EQ(outcome(signedRequest(nonce(0x0505))), JoinOutcome::REPLAYED);
    // first is no longer remembered, so it joins again and is stored as the newest entry while the
    // size stays at kDevNonceHistory.
    EXPECT_EQ(outcome(first), JoinOutcome::ACCEPTED);
    EXPECT_EQ(b.manager->usedDevNonces.at(first.devEui).size(), kDevNonceHistory);
    EXPECT_EQ(outcome(signedRequest(nonce(0x0505))), JoinOutcome::ACCEPTED);  // pushed out by `first`
}
