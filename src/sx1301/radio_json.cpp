/*
 * Writes and reads the JSON forms of the transmit and received-packet records. Writers put members
 * in a fixed order, and the received-packet reader looks for each member at that order's position
 * through jsonAtPosition. receivedFrameMessage appends the read time that frameReadAt recovers.
 * Readers throw on the first bad member, so no partly read record is returned.
 */
#include "sx1301/radio_json.h"

#include "utils/json_read.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

using tavrin::lorawan::Bandwidth;
using tavrin::lorawan::CodeRate;
using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::PacketMode;
using tavrin::lorawan::SpreadingFactor;
using tavrin::lorawan::TxMode;
using tavrin::lorawan::parseEnum;
using tavrin::lorawan::toString;
using tavrin::utils::Json;
using tavrin::utils::jsonAt;
using tavrin::utils::jsonAtPosition;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGet;
using tavrin::utils::jsonIntegerBits;
using tavrin::utils::raiseIndexError;
using tavrin::utils::raiseJsonKindError;
using tavrin::utils::raiseRangeError;

namespace tavrin::sx1301 {

namespace {

template <typename U>
U readUnsigned(const Json& obj, const char* key) {
    // jsonGet reads the member as an unsigned 64-bit number, and the cast then keeps only U's
    // width.
    return static_cast<U>(jsonGet<std::uint64_t>(obj, key));
}

// Single precision; a finite value beyond its range becomes an infinity of the same sign.
float narrow(double v) {
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons and is cast as it is.
    return static_cast<float>(v);
}

// The enumeration named by a text member; "mode" is looked up by its bare name ("." otherwise).
template <typename E>
E readEnum(const Json& obj, const char* key, std::string_view pathPrefix = ".") {
    // The prefix goes only into the error path.
    return parseEnum<E>(jsonGet<std::string>(obj, key, pathPrefix));
}

int8_t readPower(const Json& obj) {
    const Json& j = jsonAt(obj, "power");
    // Unsigned JSON numbers can exceed int64_t, so they are bounded before any signed read: 200
    // raises a RangeError with the limits -128 and 127.
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v > 127) raiseRangeError(std::to_string(v), INT8_MIN, INT8_MAX);
        return static_cast<int8_t>(v);
    }
    if (!j.is_number_integer()) raiseJsonKindError("{JInt}", ".power", j);
    int64_t v = j.get<int64_t>();
    // Negative values arrive here as signed integers: -129 fails and -128 passes.
    if (v < INT8_MIN || v > INT8_MAX) raiseRangeError(std::to_string(v), INT8_MIN, INT8_MAX);
    return static_cast<int8_t>(v);
}

const Json& readPayloadArray(const Json& obj) {
    const Json& j = jsonAt(obj, "payload");
    // Only the kind is checked here; payloadByte checks each entry.
    if (!j.is_array()) raiseJsonKindError("{JArray}", ".payload", j);
    return j;
}

uint8_t payloadByte(const Json& e, std::size_t i) {
    std::optional<std::uint64_t> bits = jsonIntegerBits(e);
    if (!bits) raiseJsonKindError("{JInt}", ".payload[" + std::to_string(i) + "]", e);
    // Whatever jsonIntegerBits yields, the cast keeps only its low eight bits.
    return static_cast<uint8_t>(*bits);
}

// The received-packet reader runs for every frame: it builds no path text unless a value is
// wrong, and looks for each member first where the writer puts it.
class RxReader {
public:
    // Holds a reference, so the record must outlive the reader.
    explicit RxReader(const Json& record) : record_(record) {}

    // The member `key`, which the writer puts at `position`.
    const Json& member(const char* key, std::size_t position) const { return jsonAtPosition(record_, key, position); }

    template <typename U>
    U readUnsigned(const char* key, std::size_t position) const {
        const Json& j = member(key, position);
        // This is the fast path for the writer's unsigned members. Other integer forms fall
        // through to jsonIntegerBits, and the key goes into a path text only on failure.
        if (const auto* value = j.get_ptr<const Json::number_unsigned_t*>()) return static_cast<U>(*value);
        std::optional<std::uint64_t> bits = jsonIntegerBits(j);
        if (!bits) raiseJsonKindError("{JInt}", std::string(".") + key, j);
        return static_cast<U>(*bits);
    }

    float readFloat(const char* key, std::size_t position) const {
        const Json& j = member(key, position);
        // Floats beyond single range become infinities. Integers convert with float rounding, so
        // values above 2^24 may lose their low digits.
        if (j.is_number_float()) return narrow(j.get<double>());
        if (j.is_number_unsigned()) return static_cast<float>(j.get<uint64_t>());
        if (j.is_number_integer()) return static_cast<float>(j.get<int64_t>());
        raiseJsonKindError("{JInt, JFloat}", std::string(".") + key, j);
    }

    // Fills `out` from the start; entries past its end fail once it is full.
    void readPayload(uint8_t* out, std::size_t capacity, std::size_t position) const {
        const Json& j = member("payload", position);
        if (!j.is_array()) raiseJsonKindError("{JArray}", ".payload", j);
        // get_ref reads the array in place, without a copy.
        const auto& entries = j.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // capacity - 1 is the last index allowed: with 256, a 257th entry raises
            // IndexError(256, 255). The earlier entries are already written, but the caller then
            // throws.
            if (i >= capacity) raiseIndexError(i, capacity - 1);
            // The writer's entries are unsigned integers: those are taken without a call.
            const auto* value = entries[i].get_ptr<const Json::number_unsigned_t*>();
            out[i] = value != nullptr ? static_cast<uint8_t>(*value) : payloadByte(entries[i], i);
        }
    }

private:
    const Json& record_;
};
}  // namespace

Json toJson(const LoraWanPacket& p) {
    Json j = Json::object();
    Json payload = Json::array();
    for (uint8_t b : p.payload) payload.push_back(b);
    j["payload"] = std::move(payload);
    j["power"] = p.power;
    j["freq"] = p.freq;
    j["mode"] = toString(p.mode());
    // FSK writes bitrate and fdev; any other mode writes the LoRa members, matching the reader's
    // branch.
    if (p.mode() == PacketMode::PM_FSK) {
        j["bitrate"] = p.bitrate();
        j["fdev"] = p.fdev();
    } else {
        j["invert"] = p.invert();
        // Enumerations are written by name, which readEnum parses back.
        j["bw"] = toString(p.bw());
        j["sf"] = toString(p.sf());
        j["cr"] = toString(p.cr());
    }
    // Only timestamped packets carry their mode and count, so that every other record keeps its
    // members.
    if (p.txMode != TxMode::TX_IMMEDIATE) {
        j["txMode"] = toString(p.txMode);
        j["countUs"] = p.countUs;
    }
    return j;
}

Json toJson(const lgw_pkt_rx_s& p) {
    // Built for every received frame: the members go in one allocation, in their order (the keys
    // are distinct, so nothing is looked up), and the payload array in another.
    Json j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(17);  // room for the time it was read (receivedFrameMessage)
    members.emplace_back("freq_hz", p.freq_hz);
    members.emplace_back("if_chain", p.if_chain);
    members.emplace_back("status", p.status);
    members.emplace_back("count_us", p.count_us);
    members.emplace_back("rf_chain", p.rf_chain);
    members.emplace_back("modulation", p.modulation);
    members.emplace_back("bandwidth", p.bandwidth);
    members.emplace_back("datarate", p.datarate);
    members.emplace_back("coderate", p.coderate);
    // Floating-point fields are widened to double before they are stored.
    members.emplace_back("rssi", static_cast<double>(p.rssi));
    members.emplace_back("snr", static_cast<double>(p.snr));
    members.emplace_back("snr_min", static_cast<double>(p.snr_min));
    members.emplace_back("snr_max", static_cast<double>(p.snr_max));
    members.emplace_back("crc", p.crc);
    members.emplace_back("size", p.size);
    // The whole payload array goes out whatever size says, so the array always has the same
    // length.
    members.emplace_back("payload", Json::array_t(std::begin(p.payload), std::end(p.payload)));
    return j;
}

namespace {
constexpr const char* kReadAtMember = "read_at_steady_ns";
}  // namespace

Json receivedFrameMessage(const lgw_pkt_rx_s& packet, std::chrono::steady_clock::time_point readAt) {
    Json message = toJson(packet);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch());
    // Appended after the sixteen members, into the room toJson reserved, as signed nanoseconds
    // since the steady clock's epoch.
    message.get_ref<Json::object_t&>().emplace_back(kReadAtMember, static_cast<int64_t>(ns.count()));
    return message;
}

std::optional<std::chrono::steady_clock::time_point> frameReadAt(const Json& message) {
    const Json* readAt = jsonFind(message, kReadAtMember);
    // A missing member, or one that is not an integer (a float, for example), gives none rather
    // than an error.
    if (readAt == nullptr || !readAt->is_number_integer()) return std::nullopt;
    const std::chrono::nanoseconds ns(readAt->get<int64_t>());
    // Converted back to the steady clock's own duration, so it compares only with readings of that
    // same clock.
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(ns));
}

template <>
LoraWanPacket to<LoraWanPacket>(const Json& json) {
    LoraWanPacket p;
    // Members are read in the writer's order, and any throw abandons p.
    const Json& payload = readPayloadArray(json);
    p.payload.reserve(payload.size());
    // Each entry's index goes into its error path, as in .payload[3].
    for (std::size_t i = 0; i < payload.size(); ++i) p.payload.push_back(payloadByte(payload[i], i));
    p.power = readPower(json);
    p.freq = readUnsigned<uint32_t>(json, "freq");
    // The empty prefix makes a failure name the member as a bare mode.
    PacketMode mode = readEnum<PacketMode>(json, "mode", "");
    if (mode == PacketMode::PM_FSK) {
        uint32_t bitrate = readUnsigned<uint32_t>(json, "bitrate");
        uint8_t fdev = readUnsigned<uint8_t>(json, "fdev");
        p.setFsk(bitrate, fdev);
    } else {
        bool invert = jsonGet<bool>(json, "invert");
        Bandwidth bw = readEnum<Bandwidth>(json, "bw");
        SpreadingFactor sf = readEnum<SpreadingFactor>(json, "sf");
        CodeRate cr = readEnum<CodeRate>(json, "cr");
        p.setLora(invert, bw, sf, cr);
    }
    // With no txMode, p keeps its default mode. countUs is read only for TX_TIMESTAMPED.
    if (jsonFind(json, "txMode") != nullptr) {
        p.txMode = readEnum<TxMode>(json, "txMode");
        if (p.txMode == TxMode::TX_TIMESTAMPED) p.countUs = readUnsigned<uint32_t>(json, "countUs");
    }
    return p;
}

template <>
lgw_pkt_rx_s to<lgw_pkt_rx_s>(const Json& json) {
    lgw_pkt_rx_s p;
    // Zeroing first leaves the payload bytes past the given entries, and any padding, at 0.
    std::memset(&p, 0, sizeof(p));
    const RxReader r(json);
    // Each position is where toJson(lgw_pkt_rx_s) puts that member, from 0 to 15.
    p.freq_hz = r.readUnsigned<uint32_t>("freq_hz", 0);
    p.if_chain = r.readUnsigned<uint8_t>("if_chain", 1);
    p.status = r.readUnsigned<uint8_t>("status", 2);
    p.count_us = r.readUnsigned<uint32_t>("count_us", 3);
    p.rf_chain = r.readUnsigned<uint8_t>("rf_chain", 4);
    p.modulation = r.readUnsigned<uint8_t>("modulation", 5);
    p.bandwidth = r.readUnsigned<uint8_t>("bandwidth", 6);
    p.datarate = r.readUnsigned<uint32_t>("datarate", 7);
    p.coderate = r.readUnsigned<uint8_t>("coderate", 8);
    p.rssi = r.readFloat("rssi", 9);
    p.snr = r.readFloat("snr", 10);
    p.snr_min = r.readFloat("snr_min", 11);
    p.snr_max = r.readFloat("snr_max", 12);
    p.crc = r.readUnsigned<uint16_t>("crc", 13);
    p.size = r.readUnsigned<uint16_t>("size", 14);
    r.readPayload(p.payload, sizeof(p.payload), 15);
    return p;
}

}  // namespace tavrin::sx1301
