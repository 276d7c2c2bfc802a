// Reference vectors made by an independent LoRaWAN 1.0.x implementation: the npm package
// "lora-packet" 0.9.3, run once by hand from a small node script (the join accept's ECB step
// was cross-checked with node's own crypto module). Every value is hex in frame order.
#pragma once

#include "lorawan/lorawan_utils.h"

#include <stdexcept>
#include <string_view>

namespace testsupport {

// The bytes of a hex text (an even number of digits).
inline tavrin::lorawan::Bytes hexBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    return tavrin::lorawan::parseHexBytes(hex);
}

}  // namespace testsupport

namespace vectors {
inline constexpr const char* kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
inline constexpr const char* kAppEui = "70B3D57ED0001234";
inline constexpr const char* kDevEui = "0004A30B001C0530";
inline constexpr const char* kDevNonce = "B7C4";
inline constexpr const char* kAppNonce = "3A91E2";
inline constexpr const char* kNetId = "130000";
inline constexpr const char* kDevAddr = "DA1B0126";

// Join request of (AppEUI, DevEUI, DevNonce) with its MIC under the AppKey.
inline constexpr const char* kJoinRequest = "0070B3D57ED00012340004A30B001C0530B7C489A1F489";
// Join accept of (AppNonce, NetID, DevAddr, DLSettings 0, RxDelay 1), clear with MIC and as sent.
inline constexpr const char* kJoinAcceptClear = "203A91E2130000DA1B012600018BEBFB88";
inline constexpr const char* kJoinAcceptMic = "8BEBFB88";
inline constexpr const char* kJoinAcceptWire = "20F06035BB87B58EE6AF67D0C3D61416CB";
// Session keys derived from the AppKey, AppNonce, NetID and DevNonce above.
inline constexpr const char* kNwkSKey = "AEE939482E13749517DAE78A9FB48B2C";
inline constexpr const char* kAppSKey = "78EA5701FD089182A4E289534CD251C0";

// Data frames of DevAddr above under those session keys, FCtrl 0, the same 20-byte clear payload.
inline constexpr const char* kClearPayload = "000102030405060708090A0B0C0D0E0F10111213";
struct DataFrame {
    const char* name;
    bool downlink;
    unsigned fCnt;
    unsigned fPort;
    const char* wire;
};
inline constexpr DataFrame kDataFrames[] = {
    {"uplink_port1", false, 0x0105, 1, "40DA1B012600050101FEFA55763491BDD0A889E22230484B441E6085C80065AA4C"},
    {"uplink_port0", false, 7, 0, "40DA1B0126000700000DAD4150542B859865E9CD0F3E993D39AD601DD2235D374B"},
    {"downlink_port165", true, 0x0203, 165, "60DA1B0126000302A59B27DEF5ED9DEA0DDB546CF84FC48CCFB2CD6EE5C82DF582"},
    {"downlink_port0", true, 9, 0, "60DA1B0126000900008B06F35FDF3B6A13E1B753C0ECE99CB28E8D9DF179860F4C"},
};
}  // namespace vectors
