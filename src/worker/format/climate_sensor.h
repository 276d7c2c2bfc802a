// Climate sensors: the decrypted FRMPayload of an unconfirmed uplink, decoded at fixed positions
// (temperature2 and pressure, temperature1, vcc), each field only when the payload reaches its
// last byte.
#pragma once

#include "utils/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::worker {

struct ClimateSensor {
    std::optional<double> temperature2;  // bytes 0-1, in °C
    std::optional<double> pressure;      // bytes 2-5, an IEEE 754 32-bit float, widened
    std::optional<double> temperature1;  // bytes 6-7, in °C
    std::optional<uint16_t> vcc;         // bytes 8-9
};

ClimateSensor parseClimateSensor(std::span<const uint8_t> frmPayload);

// What the frame log line and the content need of a received data frame.
struct ClimateFrame {
    std::array<uint8_t, 4> devAddr{};  // the frame header's device address, frame byte order
    std::array<uint8_t, 2> fCnt{};     // the two FCnt bytes, frame order
    std::optional<uint8_t> fPort;
    uint32_t freqHz = 0;
    float rssi = 0;
    uint32_t datarate = 0;  // the concentrator library's data-rate code
    float snr = 0;
    float snrMin = 0;
    float snrMax = 0;
    std::span<const uint8_t> frmPayload;  // decrypted
};

struct ClimateSensorDecoded {
    // {"deviceType":"climate_sensor","devAddr":…,"fPort":…,"temperature2":…,"pressure":…,
    //  "temperature1":…,"vcc":…}; fPort and the fields only when present; non-finite values null.
    tavrin::utils::Json content;
    // The frame log line's text after its prefix: " devAddr=… fCnt=[a, b] fPort=… freq=… rssi=…
    // data_rate=… snr=… snr_min=… snr_max=…" then the decoded fields and " payload[<L>]=<hex>".
    std::string logText;
};

ClimateSensorDecoded decodeClimateSensor(const ClimateFrame& frame);

}  // namespace tavrin::worker
