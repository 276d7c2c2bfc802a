#include "sx1301/radio_json.h"

#include <cstring>
#include <limits>
#include <string>

namespace {
const char* kindName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::boolean: return "JBool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "JInt";
        case Json::value_t::number_float: return "JFloat";
        case Json::value_t::string: return "JString";
        case Json::value_t::object: return "JObject";
        case Json::value_t::array: return "JArray";
        default: return "JNull";
    }
}

[[noreturn]] void wrongKind(const char* wanted, const std::string& path, const Json& j) {
    throw ValueError(std::string("Incorrect JSON kind. Wanted '") + wanted + "' in '" + path + "' but got '" +
                     kindName(j) + "'.");
}

// The member `key` of the whole value; a value that is no object has no members.
const Json& member(const Json& obj, const char* key, const std::string& path) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    throw KeyError("key not found: " + path);
}

// The integer's low 64 bits (two's complement for negative values).
uint64_t intBits(const Json& j, const std::string& path) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    if (j.is_number_integer()) return static_cast<uint64_t>(j.get<int64_t>());
    wrongKind("{JInt}", path, j);
}

template <typename U>
U readUnsigned(const Json& obj, const char* key) {
    std::string path = std::string(".") + key;
    return static_cast<U>(intBits(member(obj, key, path), path));
}

// Single precision; a finite value beyond its range becomes an infinity of the same sign.
float narrow(double v) {
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

float readFloat(const Json& obj, const char* key) {
    std::string path = std::string(".") + key;
    const Json& j = member(obj, key, path);
    if (j.is_number_float()) return narrow(j.get<double>());
    if (j.is_number_unsigned()) return static_cast<float>(j.get<uint64_t>());
    if (j.is_number_integer()) return static_cast<float>(j.get<int64_t>());
    wrongKind("{JInt, JFloat}", path, j);
}

bool readBool(const Json& obj, const char* key) {
    std::string path = std::string(".") + key;
    const Json& j = member(obj, key, path);
    if (!j.is_boolean()) wrongKind("{JBool}", path, j);
    return j.get<bool>();
}

template <typename E>
E readEnum(const Json& obj, const char* key, const std::string& path) {
    const Json& j = member(obj, key, path);
    if (!j.is_string()) wrongKind("{JString}", path, j);
    return parseEnum<E>(j.get_ref<const std::string&>());
}

int8_t readPower(const Json& obj) {
    const std::string path = ".power";
    const Json& j = member(obj, "power", path);
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v > 127) throw RangeError("value out of range: " + std::to_string(v) + " notin -128 .. 127");
        return static_cast<int8_t>(v);
    }
    if (!j.is_number_integer()) wrongKind("{JInt}", path, j);
    int64_t v = j.get<int64_t>();
    if (v < -128 || v > 127) throw RangeError("value out of range: " + std::to_string(v) + " notin -128 .. 127");
    return static_cast<int8_t>(v);
}

const Json& readPayloadArray(const Json& obj) {
    const std::string path = ".payload";
    const Json& j = member(obj, "payload", path);
    if (!j.is_array()) wrongKind("{JArray}", path, j);
    return j;
}

uint8_t payloadByte(const Json& e, std::size_t i) {
    return static_cast<uint8_t>(intBits(e, ".payload[" + std::to_string(i) + "]"));
}
}  // namespace

Json toJson(const LoraWanPacket& p) {
    Json j = Json::object();
    Json payload = Json::array();
    for (uint8_t b : p.payload) payload.push_back(b);
    j["payload"] = std::move(payload);
    j["power"] = p.power;
    j["freq"] = p.freq;
    j["mode"] = toString(p.mode());
    if (p.mode() == PacketMode::PM_FSK) {
        j["bitrate"] = p.bitrate();
        j["fdev"] = p.fdev();
    } else {
        j["invert"] = p.invert();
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
    Json j = Json::object();
    j["freq_hz"] = p.freq_hz;
    j["if_chain"] = p.if_chain;
    j["status"] = p.status;
    j["count_us"] = p.count_us;
    j["rf_chain"] = p.rf_chain;
    j["modulation"] = p.modulation;
    j["bandwidth"] = p.bandwidth;
    j["datarate"] = p.datarate;
    j["coderate"] = p.coderate;
    j["rssi"] = static_cast<double>(p.rssi);
    j["snr"] = static_cast<double>(p.snr);
    j["snr_min"] = static_cast<double>(p.snr_min);
    j["snr_max"] = static_cast<double>(p.snr_max);
    j["crc"] = p.crc;
    j["size"] = p.size;
    Json payload = Json::array();
    for (uint8_t b : p.payload) payload.push_back(b);
    j["payload"] = std::move(payload);
    return j;
}

template <>
LoraWanPacket to<LoraWanPacket>(const Json& json) {
    LoraWanPacket p;
    const Json& payload = readPayloadArray(json);
    p.payload.reserve(payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) p.payload.push_back(payloadByte(payload[i], i));
    p.power = readPower(json);
    p.freq = readUnsigned<uint32_t>(json, "freq");
    // "mode" is looked up by its bare name.
    PacketMode mode = readEnum<PacketMode>(json, "mode", "mode");
    if (mode == PacketMode::PM_FSK) {
        uint32_t bitrate = readUnsigned<uint32_t>(json, "bitrate");
        uint8_t fdev = readUnsigned<uint8_t>(json, "fdev");
        p.setFsk(bitrate, fdev);
    } else {
        bool invert = readBool(json, "invert");
        Bandwidth bw = readEnum<Bandwidth>(json, "bw", ".bw");
        SpreadingFactor sf = readEnum<SpreadingFactor>(json, "sf", ".sf");
        CodeRate cr = readEnum<CodeRate>(json, "cr", ".cr");
        p.setLora(invert, bw, sf, cr);
    }
    if (json.contains("txMode")) {
        p.txMode = readEnum<TxMode>(json, "txMode", ".txMode");
        if (p.txMode == TxMode::TX_TIMESTAMPED) p.countUs = readUnsigned<uint32_t>(json, "countUs");
    }
    return p;
}

template <>
lgw_pkt_rx_s to<lgw_pkt_rx_s>(const Json& json) {
    lgw_pkt_rx_s p;
    std::memset(&p, 0, sizeof(p));
    p.freq_hz = readUnsigned<uint32_t>(json, "freq_hz");
    p.if_chain = readUnsigned<uint8_t>(json, "if_chain");
    p.status = readUnsigned<uint8_t>(json, "status");
    p.count_us = readUnsigned<uint32_t>(json, "count_us");
    p.rf_chain = readUnsigned<uint8_t>(json, "rf_chain");
    p.modulation = readUnsigned<uint8_t>(json, "modulation");
    p.bandwidth = readUnsigned<uint8_t>(json, "bandwidth");
    p.datarate = readUnsigned<uint32_t>(json, "datarate");
    p.coderate = readUnsigned<uint8_t>(json, "coderate");
    p.rssi = readFloat(json, "rssi");
    p.snr = readFloat(json, "snr");
    p.snr_min = readFloat(json, "snr_min");
    p.snr_max = readFloat(json, "snr_max");
    p.crc = readUnsigned<uint16_t>(json, "crc");
    p.size = readUnsigned<uint16_t>(json, "size");
    const Json& payload = readPayloadArray(json);
    constexpr std::size_t capacity = sizeof(p.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (i >= capacity)
            throw IndexError("index " + std::to_string(i) + " not in 0 .. " + std::to_string(capacity - 1));
        p.payload[i] = payloadByte(payload[i], i);
    }
    return p;
}
