// Seeded randomized input: random, truncated and bit-flipped frames through the frame parsers,
// and malformed JSON through both radio-record readers. Every failure must be the documented
// error type; anything else (another exception, a sanitizer report) fails the run.
#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_session.h"
#include "sx1301/radio_json.h"

#include "lorawan_test_util.h"
#include "support/lorawan_vectors.h"

#include <gtest/gtest.h>

#include <random>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::utils;

namespace {
// Real frames to mutate: the reference join request and join accept, a data frame with two FOpts
// bytes, and every reference data frame.
std::vector<Bytes> seedFrames() {
    std::vector<Bytes> out{hexBytes(vectors::kJoinRequest), hexBytes(vectors::kJoinAcceptWire),
                           hexBytes("40DA1B012602050006070199AABBCCDD")};
    for (const auto& f : vectors::kDataFrames) out.push_back(hexBytes(f.wire));
    return out;
}

// Picks one of four input shapes with equal odds. Lengths stay small (noise under 48 bytes, tails
// under 20 bytes) so most inputs end near field boundaries.
Bytes randomFrame(std::mt19937& rng, const std::vector<Bytes>& seeds) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes f;
    switch (rng() % 4) {
        case 0: {  // pure noise
            f.resize(rng() % 48);
            for (auto& b : f) b = static_cast<uint8_t>(byte(rng));
            break;
        }
        case 1: {  // a truncated real frame
            const Bytes& s = seeds[rng() % seeds.size()];
            // Keeps a prefix of 0 to s.size() bytes, so both the empty frame and the whole frame
            // can occur.
            f.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(rng() % (s.size() + 1)));
            break;
        }
        case 2: {  // a real frame with a few bytes changed (often FCtrl, so FOptsLen goes past the end)
            f = seeds[rng() % seeds.size()];
            // One to three random positions are overwritten, and the same position may be hit
            // twice.
            for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) f[rng() % f.size()] = static_cast<uint8_t>(byte(rng));
            break;
        }
        default: {  // a plausible data header with random FCtrl and a short tail
            // The first byte is 0x40, 0x60, 0x80 or 0xA0. It is followed by a fixed address, a
            // random FCtrl whose FOpts length may exceed the tail, FCnt 0, and 0 to 19 random
            // bytes.
            f = {static_cast<uint8_t>(0x40 + 0x20 * (rng() % 4)), 1, 2, 3, 4, static_cast<uint8_t>(byte(rng)), 0, 0};
            for (unsigned k = 0, n = rng() % 20; k < n; ++k) f.push_back(static_cast<uint8_t>(byte(rng)));
            break;
        }
    }
    return f;
}

// Runs f and accepts only LoraWanPacketParsingError. Any other std::exception is recorded as a
// failure with the frame's hex, and the loop carries on.
template <typename F>
void expectOnlyParsingErrors(F&& f, const Bytes& frame) {
    try {
        f();
    } catch (const LoraWanPacketParsingError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error " << e.what() << " for " << toHex(frame);
    }
}

// Values a reader might take for the expected type: null, bools, integers wider than 32 bits, the
// largest uint64, a huge negative double, two strings, an array and an object.
Json randomScalar(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: return nullptr;
        case 1: return rng() % 2 == 0;
        case 2: return static_cast<int64_t>(static_cast<int32_t>(rng())) * 1000003;
        case 3: return 18446744073709551615ull;
        case 4: return -1e300 + static_cast<double>(rng() % 1000);
        case 5: return std::string(rng() % 2 ? "SF_7" : "\xff\x01");
        case 6: return Json::array({1, "x"});
        default: return Json::object({{"a", 1}});
    }
}

// One call in twenty replaces the whole record with a scalar; otherwise one to three edits hit
// keys the object already has.
Json mutate(std::mt19937& rng, Json j) {
    if (rng() % 20 == 0) return randomScalar(rng);  // not an object at all
    std::vector<std::string> names;
    for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !names.empty(); ++k) {
        const std::string& key = names[rng() % names.size()];
        switch (rng() % 4) {
            // The name is also removed from names, so later edits in the same call pick only keys
            // that are still present.
            case 0: j.erase(key); names.erase(std::find(names.begin(), names.end(), key)); break;
            case 1: j[key] = randomScalar(rng); break;
            case 2: {  // an over-long or badly typed payload
                Json arr = Json::array();
                for (unsigned i = 0, len = rng() % 600; i < len; ++i)
                    arr.push_back(rng() % 50 == 0 ? randomScalar(rng) : Json(static_cast<int>(rng() % 1000) - 100));
                // This edit always writes payload, whichever key was picked: up to 599 elements,
                // mostly integers from -100 to 899, so both the length and the byte range can be
                // exceeded.
                j["payload"] = std::move(arr);
                break;
            }
            // Sets an integer spread over the signed 32-bit range, -2147483648 to 2147483647.
            default: j[key] = static_cast<int64_t>(rng()) - 2147483648LL; break;
        }
    }
    return j;
}

// The four reader error types pass; any other std::exception fails the test and reports the JSON
// that caused it.
template <typename F>
void expectOnlyReaderErrors(F&& f, const Json& j) {
    try {
        f();
    } catch (const KeyError&) {
    } catch (const ValueError&) {
    } catch (const RangeError&) {
    } catch (const IndexError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error " << e.what() << " for " << j.dump();
    }
}
}  // namespace

TEST(LorawanFuzz, FrameParsersFailOnlyWithParsingErrors) {
    // A fixed seed makes every failing frame reproducible.
    std::mt19937 rng(20240611);
    auto seeds = seedFrames();
    // parseMacPayload needs a session. This one holds the reference device's keys, so well-formed
    // frames go on to MIC verification and printing.
    auto session = newLoraWanSession(Region::AS_923_925, parseHexByteArray<4>(vectors::kDevAddr),
                                     parseHexByteArray<3>(vectors::kNetId), parseHexByteArray<16>(vectors::kNwkSKey),
                                     parseHexByteArray<16>(vectors::kAppSKey));
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes frame = randomFrame(rng, seeds);
        // Exact-size heap copies so AddressSanitizer sees any read past the end.
        expectOnlyParsingErrors([&] { parseJoinRequest(Bytes(frame)); }, frame);
        expectOnlyParsingErrors([&] { parseDevAddr(Bytes(frame)); }, frame);
        expectOnlyParsingErrors(
            [&] {
                // parsed counts frames that got through parsing; verifyMic and toString must also
                // fail only with parsing errors.
                MacPayload m = parseMacPayload(Bytes(frame), *session);
                ++parsed;
                (void)verifyMic(m, *session);
                (void)toString(m);
            },
            frame);
    }
    EXPECT_GT(parsed, 1000);  // the generator does reach the successful paths
}

TEST(LorawanFuzz, RadioReadersFailOnlyWithTheirErrors) {
    std::mt19937 rng(7);
    // A zero-filled receive record with size 5 is the base; toJson of each base gives a
    // well-formed object for mutate to break.
    lgw_pkt_rx_s rx{};
    rx.size = 5;
    const Json rxBase = toJson(rx);
    const Json loraBase = toJson(LoraWanPacket::lora(Bytes{1, 2, 3}, 14, 923200000, true, Bandwidth::BW_125,
                                                     SpreadingFactor::SF_10, CodeRate::CR_4_5));
    const Json fskBase = toJson(LoraWanPacket::fsk(Bytes{1}, 3, 868000000, 50000, 25));
    for (int i = 0; i < 3000; ++i) {
        // The LoRa and FSK bases are picked at random, so the fields of both modes get mutated.
        Json a = mutate(rng, rng() % 2 ? loraBase : fskBase);
        expectOnlyReaderErrors([&] { (void)to<LoraWanPacket>(a); }, a);
        Json b = mutate(rng, rxBase);
        expectOnlyReaderErrors([&] { (void)to<lgw_pkt_rx_s>(b); }, b);
    }
}
