// Stand-in concentrator library (libloragw.so).
//
// Behaves like a healthy concentrator with nothing on the air: configuration calls and lgw_start
// return 0, lgw_receive returns the frames injected while it runs (at most the count asked for,
// oldest first), lgw_send accepts, and lgw_status reports the transmitter emitting for the frame's time on
// air after each accepted send, then free. A timestamped send (tx_mode TIMESTAMPED) is scheduled
// until the concentrator's microsecond counter reaches its count_us (modulo 2^32: a count already
// passed waits for the counter to come round), then emits. The counter starts with lgw_start
// and stamps the received frames' default count_us. Like the real library it refuses
// configuration calls while the concentrator runs, lgw_receive and lgw_send while it is stopped,
// and transmit requests with an unknown transmit mode, modulation, bandwidth, datarate or
// coderate. Its set-up calls and its start refuse what the concentrator cannot use, each with one
// line on standard error:
//   lgw_rxrf_setconf    an RF chain other than 0 or 1; an enabled radio of a type other than
//                       SX1255 (1) or SX1257 (2);
//   lgw_rxif_setconf    an IF chain other than 0 to 9; for an enabled one: an RF chain other than
//                       0 or 1; an offset that puts the channel's edges (centre +- 62.5 kHz, +-
//                       125 kHz for a 250 kHz channel) outside the radio's 925 kHz receive band;
//                       on a multi-SF chain (0-7) a bandwidth other than 125 kHz or a datarate
//                       outside SF7-SF12, on the LoRa standard chain (8) a bandwidth other than
//                       125, 250 or 500 kHz or not exactly one spreading factor, on the FSK chain
//                       (9) a bandwidth code above 7 or a bit rate outside 500 to 250000 (0 takes
//                       the default of each);
//   lgw_txgain_setconf  a table of no row or more than 16, a row with dig_gain or pa_gain above
//                       3, mix_gain above 15 or dac_gain other than 3;
//   lgw_start           a clock source (clksrc) other than radio 0 or 1; an enabled radio whose
//                       centre frequency lies outside its type's band (SX1255 400-510 MHz,
//                       SX1257 862-1020 MHz): its PLL would not lock.
//
// The environment is read when the library is first used (any lgw_* call). Knobs:
//
//   LORAGW_SIM_RX_PORT=<port>     Listen on 127.0.0.1:<port> (UDP). Each datagram is one received
//                                 frame: a JSON object whose members are those of lgw_pkt_rx_s,
//                                 numbers as JSON numbers and "payload" as hex text, for example
//                                   {"freq_hz":868100000,"datarate":128,"rssi":-80.5,"payload":"40AB"}
//                                 Missing members take these defaults: freq_hz 923200000,
//                                 if_chain 0, status 16 (CRC good), count_us the concentrator's
//                                 microsecond counter at arrival (since lgw_start), rf_chain 0,
//                                 modulation 16 (LoRa), bandwidth 3 (125 kHz), datarate 16 (SF10),
//                                 coderate 1 (4/5), rssi -57, snr 7.5, snr_min and snr_max equal to
//                                 snr, crc 0, size the payload's length, payload empty. Integers must
//                                 be JSON integers that fit their field; "size" may differ from the
//                                 payload length (at most 256; missing bytes are 0). A datagram that
//                                 is not such an object (bad JSON, unknown member, wrong kind, value
//                                 out of range, bad hex) is dropped with one line on standard error.
//                                 Frames queue up while the concentrator runs (at most 4096). Like
//                                 the chip, it receives nothing while it is stopped: a datagram that
//                                 arrives then is dropped, and so are the frames still queued at
//                                 lgw_stop; the next lgw_start says how many, in one line on
//                                 standard error. Port 0 picks a free port and prints
//                                 "loragw-sim: listening on 127.0.0.1:<port>" on standard error.
//   LORAGW_SIM_TX_FILE=<path>     Every accepted lgw_send appends one JSON line: freq_hz, tx_mode,
//                                 count_us, rf_chain, rf_power, modulation, bandwidth, datarate,
//                                 coderate, invert_pol, f_dev, preamble, no_crc, no_header, size,
//                                 payload (uppercase hex of the first size bytes), time (UTC,
//                                 "YYYY-MM-DDTHH:MM:SS.ffffffZ", when the send was accepted) and
//                                 counter_us (the concentrator's counter at that moment).
//   LORAGW_SIM_CALL_LOG=<path>    Every call except lgw_receive and lgw_status appends one JSON line
//                                 {"call":"lgw_...", <arguments>, "result":<n>, "time":"..."}: the
//                                 configuration calls with the members of their structure (and the
//                                 chain number), lgw_start, lgw_stop and lgw_send with their result.
//   LORAGW_SIM_START_FAILURES=<n> The first n calls of lgw_start fail (return -1).
//   LORAGW_SIM_SEND_RESULTS=<r>,<r>,...
//                                 The k-th call of lgw_send returns the k-th value; a listed 0 means
//                                 the normal handling. Calls after the list are handled normally.
//                                 Only accepted sends (result 0) are logged and busy the transmitter.
//   LORAGW_SIM_RECEIVE_FAILURES=<n>
//                                 The first n calls of lgw_receive made while the concentrator runs
//                                 fail (return -1); queued frames stay queued.
//   LORAGW_SIM_RECEIVE_FAILING_RUNS=<n>
//                                 Every lgw_receive call fails (returns -1) in the first n runs of
//                                 the concentrator (a run begins with a successful lgw_start), as a
//                                 receive path that only a restart mends; queued frames stay queued.
//   LORAGW_SIM_REFUSE_CONF=<call>,<call>,...
//                                 These configuration calls return -1. A call is board, lbt, rxrf,
//                                 rxif or txgain (every chain), or rxrf:<chain> / rxif:<chain> (one).
//   LORAGW_SIM_TX_BUSY_MS=<ms>    The transmitter stays busy (emitting) this long after each accepted
//                                 send, or after the scheduled time of a timestamped one, instead of
//                                 the frame's computed time on air.
//   LORAGW_SIM_COUNT_US_START=<n> The microsecond counter's value at lgw_start (0 to 4294967295),
//                                 for instance to have it wrap soon.
//   LORAGW_SIM_CLKSRC=<n>         The board's clock comes from radio n (0 or 1): lgw_start fails
//                                 (returns -1) unless the last accepted lgw_board_setconf gave
//                                 clksrc n, as a real board does with the wrong clock source.
//   LORAGW_SIM_REFUSE_FREQ=<hz>,<hz>,...
//                                 lgw_rxrf_setconf refuses an enabled radio tuned to one of these
//                                 centre frequencies, as a board whose filters do not pass them.
//
// A knob whose value cannot be read is ignored with one line on standard error. Lines on standard
// error start with "loragw-sim: ".
//
// The receive socket is served by a thread of the library, started on first use. It blocks every
// signal, and it is stopped and joined when the process exits or the library is unloaded.
#include "loragw.h"
#include "loragw_sim_control.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define LGW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;

constexpr size_t kQueueLimit = 4096;

// ---------------------------------------------------------------------------------------------
// Small helpers

void errorLine(const std::string& text) {
    std::string line = "loragw-sim: " + text + "\n";
    // One write, so that lines of several threads never mix.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string utcNow() {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

void appendLine(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errorLine("cannot open " + path + ": " + std::strerror(errno));
        return;
    }
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            errorLine("cannot write " + path + ": " + std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string hexText(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<long long> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

// The items of a comma-separated knob value ("1,2,3"; an empty value is one empty item).
std::vector<std::string> commaItems(const std::string& text) {
    std::vector<std::string> items;
    for (size_t pos = 0;;) {
        const size_t comma = text.find(',', pos);
        items.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) return items;
        pos = comma + 1;
    }
}

// Time on air of a transmit request, from the usual LoRa and FSK formulas.
std::chrono::microseconds timeOnAir(const lgw_pkt_tx_s& pkt) {
    double preamble = pkt.preamble == 0 ? 8.0 : pkt.preamble;
    if (pkt.modulation == MOD_FSK) {
        double bits = (preamble + 3 + 1 + pkt.size + 2) * 8.0;
        double rate = pkt.datarate == 0 ? 50000.0 : pkt.datarate;
        return std::chrono::microseconds(static_cast<long long>(bits / rate * 1e6));
    }
    int sf = 7;
    for (int s = 7; s <= 12; ++s) {
        if (pkt.datarate == (1u << (s - 6))) sf = s;
    }
    double bw = pkt.bandwidth == BW_500KHZ ? 500e3 : pkt.bandwidth == BW_250KHZ ? 250e3 : 125e3;
    double tsym = std::pow(2.0, sf) / bw;
    int de = tsym > 0.016 ? 1 : 0;
    int cr = pkt.coderate >= 1 && pkt.coderate <= 4 ? pkt.coderate : 1;
    int crc = pkt.no_crc ? 0 : 1;
    int ih = pkt.no_header ? 1 : 0;
    double num = 8.0 * pkt.size - 4.0 * sf + 28 + 16.0 * crc - 20.0 * ih;
    double payloadSymbols = 8 + std::max(std::ceil(num / (4.0 * (sf - 2 * de))) * (cr + 4), 0.0);
    double seconds = (preamble + 4.25) * tsym + payloadSymbols * tsym;
    return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// ---------------------------------------------------------------------------------------------
// Settings read from the environment

struct Settings {
    std::optional<int> rxPort;
    std::string txFile;
    std::string callLog;
    long long startFailures = 0;
    std::vector<int> sendResults;
    long long receiveFailures = 0;
    long long failingRuns = 0;
    std::set<std::string> refused;  // "board", "rxrf", "rxrf:1", ...
    std::optional<long long> txBusyMs;
    uint32_t countStart = 0;
    std::optional<int> clksrc;
    std::set<uint32_t> refusedFreqs;
};

const char* knob(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void ignoredKnob(const char* name, const char* value, const char* why) {
    errorLine(std::string("ignoring ") + name + "=" + value + ": " + why);
}

Settings readSettings() {
    Settings s;
    if (const char* v = knob("LORAGW_SIM_RX_PORT")) {
        auto port = parseInteger(v);
        if (port && *port >= 0 && *port <= 65535) s.rxPort = static_cast<int>(*port);
        else ignoredKnob("LORAGW_SIM_RX_PORT", v, "not a port number");
    }
    if (const char* v = knob("LORAGW_SIM_TX_FILE")) s.txFile = v;
    if (const char* v = knob("LORAGW_SIM_CALL_LOG")) s.callLog = v;
    if (const char* v = knob("LORAGW_SIM_START_FAILURES")) {
        auto n = parseInteger(v);
        if (n && *n >= 0) s.startFailures = *n;
        else ignoredKnob("LORAGW_SIM_START_FAILURES", v, "not a count");
    }
    if (const char* v = knob("LORAGW_SIM_RECEIVE_FAILURES")) {
        auto n = parseInteger(v);
        if (n && *n >= 0) s.receiveFailures = *n;
        else ignoredKnob("LORAGW_SIM_RECEIVE_FAILURES", v, "not a count");
    }
    if (const char* v = knob("LORAGW_SIM_RECEIVE_FAILING_RUNS")) {
        auto n = parseInteger(v);
        if (n && *n >= 0) s.failingRuns = *n;
        else ignoredKnob("LORAGW_SIM_RECEIVE_FAILING_RUNS", v, "not a count");
    }
    if (const char* v = knob("LORAGW_SIM_SEND_RESULTS")) {
        std::vector<int> results;
        bool ok = true;
        for (const std::string& item : commaItems(v)) {
            auto n = parseInteger(item);
            if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) ok = false;
            else results.push_back(static_cast<int>(*n));
        }
        if (ok) s.sendResults = std::move(results);
        else ignoredKnob("LORAGW_SIM_SEND_RESULTS", v, "not a list of integers");
    }
    if (const char* v = knob("LORAGW_SIM_REFUSE_CONF")) {
        std::set<std::string> refused;
        bool ok = true;
        for (std::string item : commaItems(v)) {
            bool known = item == "board" || item == "lbt" || item == "rxrf" || item == "rxif" || item == "txgain";
            if (!known) {
                auto colon = item.find(':');
                std::string call = item.substr(0, colon);
                if (colon != std::string::npos && (call == "rxrf" || call == "rxif")) {
                    auto chain = parseInteger(item.substr(colon + 1));
                    known = chain && *chain >= 0 && *chain < (call == "rxrf" ? LGW_RF_CHAIN_NB : LGW_IF_CHAIN_NB);
                    if (known) item = call + ":" + std::to_string(*chain);
                }
            }
            if (known) refused.insert(item);
            else ok = false;
        }
        if (ok) s.refused = std::move(refused);
        else ignoredKnob("LORAGW_SIM_REFUSE_CONF", v, "not a list of board, lbt, rxrf[:<chain>], rxif[:<chain>], txgain");
    }
    if (const char* v = knob("LORAGW_SIM_COUNT_US_START")) {
        auto n = parseInteger(v);
        if (n && *n >= 0 && *n <= std::numeric_limits<uint32_t>::max()) s.countStart = static_cast<uint32_t>(*n);
        else ignoredKnob("LORAGW_SIM_COUNT_US_START", v, "not a 32-bit count");
    }
    if (const char* v = knob("LORAGW_SIM_CLKSRC")) {
        auto n = parseInteger(v);
        if (n && (*n == 0 || *n == 1)) s.clksrc = static_cast<int>(*n);
        else ignoredKnob("LORAGW_SIM_CLKSRC", v, "not a radio chain (0 or 1)");
    }
    if (const char* v = knob("LORAGW_SIM_REFUSE_FREQ")) {
        std::set<uint32_t> freqs;
        bool ok = true;
        for (const std::string& item : commaItems(v)) {
            auto n = parseInteger(item);
            if (n && *n >= 0 && *n <= std::numeric_limits<uint32_t>::max()) freqs.insert(static_cast<uint32_t>(*n));
            else ok = false;
        }
        if (ok) s.refusedFreqs = std::move(freqs);
        else ignoredKnob("LORAGW_SIM_REFUSE_FREQ", v, "not a list of frequencies in Hz");
    }
    if (const char* v = knob("LORAGW_SIM_TX_BUSY_MS")) {
        auto n = parseInteger(v);
        if (n && *n >= 0) s.txBusyMs = *n;
        else ignoredKnob("LORAGW_SIM_TX_BUSY_MS", v, "not a number of milliseconds");
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// State of the concentrator, shared by the gateway's calls and the receive thread

struct SimState {
    std::mutex mutex;
    Settings settings;
    bool started = false;
    Clock::time_point startedAt = Clock::now();
    Clock::time_point txStartsAt{};   // a timestamped send is scheduled until then
    Clock::time_point txBusyUntil{};  // and emits until then
    long long startCalls = 0;
    long long sendCalls = 0;
    long long receiveCalls = 0;
    long long runs = 0;               // successful lgw_start calls: the current run's number
    long long droppedStopped = 0;     // datagrams dropped while stopped, since the last report
    std::optional<int> boardClksrc;   // of the last accepted lgw_board_setconf
    lgw_conf_rxrf_s radios[LGW_RF_CHAIN_NB]{};  // of the last accepted lgw_rxrf_setconf of each chain
    std::deque<lgw_pkt_rx_s> queue;
};

// Never destroyed: the gateway's threads may still call in while the process exits.
SimState& state() {
    static SimState* s = new SimState;
    return *s;
}

// The concentrator's 32-bit microsecond counter. Called with the state's mutex held.
uint32_t counterNow(const SimState& st, Clock::time_point now = Clock::now()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - st.startedAt).count();
    return static_cast<uint32_t>(st.settings.countStart + static_cast<uint64_t>(us));
}

// Called with the state's mutex held.
void logCall(SimState& st, OJson entry, int result) {
    if (st.settings.callLog.empty()) return;
    entry["result"] = result;
    entry["time"] = utcNow();
    appendLine(st.settings.callLog, entry.dump());
}

// ---------------------------------------------------------------------------------------------
// Received frames: one JSON object per datagram

struct BadFrame : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
T integerMember(const nlohmann::json& value, const char* name) {
    if (!value.is_number_integer()) throw BadFrame(std::string(name) + " is not an integer");
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        throw BadFrame(std::string(name) + " " + std::to_string(u) + " is out of range");
    }
    auto v = value.get<int64_t>();
    bool fits = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!fits) throw BadFrame(std::string(name) + " " + std::to_string(v) + " is out of range");
    return static_cast<T>(v);
}

float floatMember(const nlohmann::json& value, const char* name) {
    if (!value.is_number()) throw BadFrame(std::string(name) + " is not a number");
    return static_cast<float>(value.get<double>());
}

lgw_pkt_rx_s parseFrame(const char* data, size_t size, uint32_t countUs) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        throw BadFrame("not JSON");
    }
    if (!doc.is_object()) throw BadFrame("not a JSON object");
    lgw_pkt_rx_s pkt{};
    pkt.freq_hz = 923200000;
    pkt.status = STAT_CRC_OK;
    pkt.count_us = countUs;
    pkt.modulation = MOD_LORA;
    pkt.bandwidth = BW_125KHZ;
    pkt.datarate = DR_LORA_SF10;
    pkt.coderate = CR_LORA_4_5;
    pkt.rssi = -57.0f;
    pkt.snr = 7.5f;
    std::optional<float> snrMin, snrMax;
    std::optional<uint16_t> size_;
    size_t payloadSize = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const auto& v = it.value();
        if (key == "freq_hz") pkt.freq_hz = integerMember<uint32_t>(v, "freq_hz");
        else if (key == "if_chain") pkt.if_chain = integerMember<uint8_t>(v, "if_chain");
        else if (key == "status") pkt.status = integerMember<uint8_t>(v, "status");
        else if (key == "count_us") pkt.count_us = integerMember<uint32_t>(v, "count_us");
        else if (key == "rf_chain") pkt.rf_chain = integerMember<uint8_t>(v, "rf_chain");
        else if (key == "modulation") pkt.modulation = integerMember<uint8_t>(v, "modulation");
        else if (key == "bandwidth") pkt.bandwidth = integerMember<uint8_t>(v, "bandwidth");
        else if (key == "datarate") pkt.datarate = integerMember<uint32_t>(v, "datarate");
        else if (key == "coderate") pkt.coderate = integerMember<uint8_t>(v, "coderate");
        else if (key == "rssi") pkt.rssi = floatMember(v, "rssi");
        else if (key == "snr") pkt.snr = floatMember(v, "snr");
        else if (key == "snr_min") snrMin = floatMember(v, "snr_min");
        else if (key == "snr_max") snrMax = floatMember(v, "snr_max");
        else if (key == "crc") pkt.crc = integerMember<uint16_t>(v, "crc");
        else if (key == "size") {
            auto n = integerMember<uint16_t>(v, "size");
            if (n > sizeof pkt.payload) throw BadFrame("size " + std::to_string(n) + " is out of range");
            size_ = n;
        } else if (key == "payload") {
            if (!v.is_string()) throw BadFrame("payload is not hex text");
            const auto& hex = v.get_ref<const std::string&>();
            if (hex.size() % 2 != 0) throw BadFrame("payload has an odd number of hex digits");
            if (hex.size() / 2 > sizeof pkt.payload) throw BadFrame("payload is longer than 256 bytes");
            for (size_t i = 0; i < hex.size(); i += 2) {
                int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
                if (hi < 0 || lo < 0) throw BadFrame("payload is not hex text");
                pkt.payload[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
            }
            payloadSize = hex.size() / 2;
        } else {
            throw BadFrame("unknown member " + key);
        }
    }
    pkt.snr_min = snrMin.value_or(pkt.snr);
    pkt.snr_max = snrMax.value_or(pkt.snr);
    pkt.size = size_.value_or(static_cast<uint16_t>(payloadSize));
    if (pkt.size < payloadSize) std::memset(pkt.payload + pkt.size, 0, payloadSize - pkt.size);
    return pkt;
}

void acceptDatagram(const char* data, size_t size) {
    SimState& st = state();
    uint32_t countUs;
    long long run;
    {
        std::lock_guard lock(st.mutex);
        countUs = counterNow(st);
        run = st.started ? st.runs : -1;
    }
    lgw_pkt_rx_s pkt;
    try {
        pkt = parseFrame(data, size, countUs);
    } catch (const BadFrame& e) {
        errorLine(std::string("dropped datagram: ") + e.what());
        return;
    } catch (const std::exception& e) {
        errorLine(std::string("dropped datagram: ") + e.what());
        return;
    }
    {
        std::lock_guard lock(st.mutex);
        // Stamped while stopped, or in a run that has ended since: nothing received it.
        if (!st.started || st.runs != run) {
            ++st.droppedStopped;
            return;
        }
        if (st.queue.size() < kQueueLimit) {
            st.queue.push_back(pkt);
            return;
        }
    }
    // Written without the lock: a slow reader of standard error must never hold up lgw_receive.
    errorLine("dropped datagram: receive queue full (" + std::to_string(kQueueLimit) + " frames)");
}

// ---------------------------------------------------------------------------------------------
// The receive thread

class Receiver {
public:
    // Opens the socket; returns the bound port, or -1 (reported on standard error).
    int start(int port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            errorLine(std::string("cannot open a UDP socket: ") + std::strerror(errno));
            return -1;
        }
        int bufferSize = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            errorLine("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
            ::close(fd);
            return -1;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        int bound = ntohs(addr.sin_port);
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            errorLine(std::string("cannot create an eventfd: ") + std::strerror(errno));
            ::close(fd);
            return -1;
        }
        socket_ = fd;
        wake_ = wake;
        // The thread blocks every signal, so that the process's handlers run on its own threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception& e) {
            errorLine(std::string("cannot start the receive thread: ") + e.what());
            ::close(socket_);
            ::close(wake_);
            socket_ = wake_ = -1;
            bound = -1;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (bound >= 0 && port == 0) errorLine("listening on 127.0.0.1:" + std::to_string(bound));
        return bound;
    }

    void stop() {
        if (!thread_.joinable()) return;
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_, &one, sizeof one);
        (void)ignored;
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
        ::close(socket_);
        ::close(wake_);
        socket_ = wake_ = -1;
    }

private:
    void run() {
        std::vector<char> buffer(65536);
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                errorLine(std::string("receive thread stops: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                // Drain what is there, then look at the wake-up again.
                for (int i = 0; i < 256; ++i) {
                    ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got < 0) break;
                    acceptDatagram(buffer.data(), static_cast<size_t>(got));
                }
            }
        }
    }

    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// Starting and stopping the receive thread, first use and reset; never held by the receive thread.
std::mutex controlMutex;
std::atomic<bool> initialized{false};

Receiver& receiver() {
    static Receiver* r = new Receiver;
    return *r;
}

// Called with controlMutex held.
int configure() {
    receiver().stop();
    SimState& st = state();
    std::optional<int> port;
    {
        std::lock_guard lock(st.mutex);
        st.settings = readSettings();
        st.started = false;
        st.startedAt = Clock::now();
        st.txStartsAt = st.txBusyUntil = {};
        st.startCalls = st.sendCalls = st.receiveCalls = st.runs = st.droppedStopped = 0;
        st.boardClksrc.reset();
        for (auto& radio : st.radios) radio = lgw_conf_rxrf_s{};
        st.queue.clear();
        port = st.settings.rxPort;
    }
    int bound = port ? receiver().start(*port) : 0;
    initialized = true;
    return bound;
}

void ensureInitialized() {
    if (initialized.load(std::memory_order_acquire)) return;
    std::lock_guard control(controlMutex);
    if (!initialized) configure();
}

// Stops the receive thread when the process exits or the library is unloaded.
struct ReceiverShutdown {
    ~ReceiverShutdown() {
        std::lock_guard control(controlMutex);
        receiver().stop();
    }
} receiverShutdown;

// Called with the state's mutex held: whether this configuration call is refused, with the reason
// on standard error.
bool refusedConf(SimState& st, const char* call, const char* knobName, int chain = -1) {
    if (st.started) {
        errorLine(std::string(call) + " refused: the concentrator is running");
        return true;
    }
    if (st.settings.refused.count(knobName) != 0) return true;
    if (chain >= 0 && st.settings.refused.count(std::string(knobName) + ":" + std::to_string(chain)) != 0) return true;
    return false;
}

// Why the concentrator would refuse this gain table, or nothing: it needs 1 to 16 rows, each with
// 2-bit digital and amplifier gains, a 4-bit mixer gain and the one DAC gain it supports (3).
std::string txGainProblem(const lgw_tx_gain_lut_s& lut) {
    if (lut.size < 1 || lut.size > TX_GAIN_LUT_SIZE_MAX)
        return "size " + std::to_string(lut.size) + " (1 to " + std::to_string(TX_GAIN_LUT_SIZE_MAX) + ")";
    for (unsigned i = 0; i < lut.size; ++i) {
        const lgw_tx_gain_s& row = lut.lut[i];
        const std::string at = "row " + std::to_string(i) + ": ";
        if (row.dig_gain > 3) return at + "dig_gain " + std::to_string(row.dig_gain) + " (0 to 3)";
        if (row.pa_gain > 3) return at + "pa_gain " + std::to_string(row.pa_gain) + " (0 to 3)";
        if (row.dac_gain != 3) return at + "dac_gain " + std::to_string(row.dac_gain) + " (only 3)";
        if (row.mix_gain > 15) return at + "mix_gain " + std::to_string(row.mix_gain) + " (0 to 15)";
    }
    return "";
}

// Why the concentrator would refuse this radio's settings, or nothing.
std::string radioProblem(const SimState& st, const lgw_conf_rxrf_s& conf) {
    if (!conf.enable) return "";
    if (conf.type != LGW_RADIO_TYPE_SX1255 && conf.type != LGW_RADIO_TYPE_SX1257)
        return "radio type " + std::to_string(static_cast<int>(conf.type));
    if (st.settings.refusedFreqs.count(conf.freq_hz) != 0)
        return "the board does not pass " + std::to_string(conf.freq_hz) + " Hz";
    return "";
}

// Why the concentrator would refuse this IF chain's settings, or nothing. The radio passes a
// 925 kHz band around its centre frequency; a channel's edges must lie inside it.
std::string ifChainProblem(uint8_t ifChain, const lgw_conf_rxif_s& conf) {
    if (!conf.enable) return "";
    if (conf.rf_chain >= LGW_RF_CHAIN_NB) return "on RF chain " + std::to_string(conf.rf_chain);
    const int64_t halfChannel = conf.bandwidth == BW_250KHZ ? 125000 : 62500;
    const int64_t halfBand = 925000 / 2;
    if (static_cast<int64_t>(conf.freq_hz) + halfChannel > halfBand ||
        static_cast<int64_t>(conf.freq_hz) - halfChannel < -halfBand)
        return "IF offset " + std::to_string(conf.freq_hz) + " Hz outside the radio's band";
    const std::string bandwidth = "bandwidth " + std::to_string(conf.bandwidth);
    const std::string datarate = "datarate " + std::to_string(conf.datarate);
    const uint32_t anySf = DR_LORA_SF7 | DR_LORA_SF8 | DR_LORA_SF9 | DR_LORA_SF10 | DR_LORA_SF11 | DR_LORA_SF12;
    if (ifChain < LGW_MULTI_NB) {
        if (conf.bandwidth != BW_UNDEFINED && conf.bandwidth != BW_125KHZ) return bandwidth;
        if ((conf.datarate & ~anySf) != 0) return datarate;
    } else if (ifChain == LGW_MULTI_NB) {
        if (conf.bandwidth != BW_UNDEFINED && conf.bandwidth != BW_125KHZ && conf.bandwidth != BW_250KHZ &&
            conf.bandwidth != BW_500KHZ)
            return bandwidth;
        // Exactly one spreading factor.
        const bool oneSf = (conf.datarate & ~anySf) == 0 && (conf.datarate & (conf.datarate - 1)) == 0;
        if (conf.datarate != DR_UNDEFINED && !oneSf) return datarate;
    } else {
        if (conf.bandwidth > BW_7K8HZ) return bandwidth;
        if (conf.datarate != 0 && (conf.datarate < 500 || conf.datarate > 250000)) return datarate;
    }
    return "";
}

// Why the concentrator would not start with the settings it was given, or nothing.
std::string startProblem(const SimState& st) {
    if (st.boardClksrc && *st.boardClksrc >= LGW_RF_CHAIN_NB)
        return "no radio " + std::to_string(*st.boardClksrc) + " to give the clock";
    for (int chain = 0; chain < LGW_RF_CHAIN_NB; ++chain) {
        const lgw_conf_rxrf_s& radio = st.radios[chain];
        if (!radio.enable) continue;
        const bool sx1255 = radio.type == LGW_RADIO_TYPE_SX1255;
        const uint32_t low = sx1255 ? 400000000 : 862000000, high = sx1255 ? 510000000 : 1020000000;
        if (radio.freq_hz < low || radio.freq_hz > high)
            return "radio " + std::to_string(chain) + " cannot tune to " + std::to_string(radio.freq_hz) + " Hz";
    }
    return "";
}

bool validTx(const lgw_pkt_tx_s& pkt, std::string& why) {
    if (pkt.tx_mode != IMMEDIATE && pkt.tx_mode != TIMESTAMPED) why = "tx_mode " + std::to_string(pkt.tx_mode);
    else if (pkt.rf_chain >= LGW_RF_CHAIN_NB) why = "rf_chain " + std::to_string(pkt.rf_chain);
    else if (pkt.size > sizeof pkt.payload) why = "size " + std::to_string(pkt.size);
    else if (pkt.modulation == MOD_LORA) {
        if (pkt.bandwidth != BW_125KHZ && pkt.bandwidth != BW_250KHZ && pkt.bandwidth != BW_500KHZ)
            why = "LoRa bandwidth " + std::to_string(pkt.bandwidth);
        else if (pkt.datarate != DR_LORA_SF7 && pkt.datarate != DR_LORA_SF8 && pkt.datarate != DR_LORA_SF9 &&
                 pkt.datarate != DR_LORA_SF10 && pkt.datarate != DR_LORA_SF11 && pkt.datarate != DR_LORA_SF12)
            why = "LoRa datarate " + std::to_string(pkt.datarate);
        else if (pkt.coderate < CR_LORA_4_5 || pkt.coderate > CR_LORA_4_8)
            why = "LoRa coderate " + std::to_string(pkt.coderate);
    } else if (pkt.modulation == MOD_FSK) {
        if (pkt.datarate < 500 || pkt.datarate > 250000) why = "FSK datarate " + std::to_string(pkt.datarate);
    } else {
        why = "modulation " + std::to_string(pkt.modulation);
    }
    return why.empty();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

LGW_EXPORT int loragw_sim_reset(void) {
    std::lock_guard control(controlMutex);
    return configure();
}

LGW_EXPORT int lgw_board_setconf(struct lgw_conf_board_s conf) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    int result = refusedConf(st, "lgw_board_setconf", "board") ? LGW_HAL_ERROR : LGW_HAL_SUCCESS;
    if (result == LGW_HAL_SUCCESS) st.boardClksrc = conf.clksrc;
    logCall(st, {{"call", "lgw_board_setconf"}, {"lorawan_public", conf.lorawan_public}, {"clksrc", conf.clksrc}},
            result);
    return result;
}

LGW_EXPORT int lgw_lbt_setconf(struct lgw_conf_lbt_s conf) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    int result = refusedConf(st, "lgw_lbt_setconf", "lbt") || conf.nb_channel > LBT_CHANNEL_FREQ_NB
                     ? LGW_HAL_ERROR
                     : LGW_HAL_SUCCESS;
    OJson channels = OJson::array();
    for (unsigned i = 0; i < conf.nb_channel && i < LBT_CHANNEL_FREQ_NB; ++i)
        channels.push_back({{"freq_hz", conf.channels[i].freq_hz}, {"scan_time_us", conf.channels[i].scan_time_us}});
    logCall(st,
            {{"call", "lgw_lbt_setconf"},
             {"enable", conf.enable},
             {"rssi_target", conf.rssi_target},
             {"rssi_offset", conf.rssi_offset},
             {"nb_channel", conf.nb_channel},
             {"channels", channels}},
            result);
    return result;
}

LGW_EXPORT int lgw_rxrf_setconf(uint8_t rf_chain, struct lgw_conf_rxrf_s conf) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    int result = rf_chain >= LGW_RF_CHAIN_NB || refusedConf(st, "lgw_rxrf_setconf", "rxrf", rf_chain)
                     ? LGW_HAL_ERROR
                     : LGW_HAL_SUCCESS;
    if (result == LGW_HAL_SUCCESS) {
        if (std::string why = radioProblem(st, conf); !why.empty()) {
            errorLine("lgw_rxrf_setconf refused: RF chain " + std::to_string(rf_chain) + ": " + why);
            result = LGW_HAL_ERROR;
        } else {
            st.radios[rf_chain] = conf;
        }
    }
    logCall(st,
            {{"call", "lgw_rxrf_setconf"},
             {"rf_chain", rf_chain},
             {"enable", conf.enable},
             {"freq_hz", conf.freq_hz},
             {"rssi_offset", static_cast<double>(conf.rssi_offset)},
             {"type", static_cast<int>(conf.type)},
             {"tx_enable", conf.tx_enable},
             {"tx_notch_freq", conf.tx_notch_freq}},
            result);
    return result;
}

LGW_EXPORT int lgw_rxif_setconf(uint8_t if_chain, struct lgw_conf_rxif_s conf) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    int result = if_chain >= LGW_IF_CHAIN_NB || refusedConf(st, "lgw_rxif_setconf", "rxif", if_chain)
                     ? LGW_HAL_ERROR
                     : LGW_HAL_SUCCESS;
    if (result == LGW_HAL_SUCCESS) {
        if (std::string why = ifChainProblem(if_chain, conf); !why.empty()) {
            errorLine("lgw_rxif_setconf refused: IF chain " + std::to_string(if_chain) + " " + why);
            result = LGW_HAL_ERROR;
        }
    }
    logCall(st,
            {{"call", "lgw_rxif_setconf"},
             {"if_chain", if_chain},
             {"enable", conf.enable},
             {"rf_chain", conf.rf_chain},
             {"freq_hz", conf.freq_hz},
             {"bandwidth", conf.bandwidth},
             {"datarate", conf.datarate}},
            result);
    return result;
}

LGW_EXPORT int lgw_txgain_setconf(struct lgw_tx_gain_lut_s* conf) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    int result = conf == nullptr || refusedConf(st, "lgw_txgain_setconf", "txgain") ? LGW_HAL_ERROR : LGW_HAL_SUCCESS;
    if (result == LGW_HAL_SUCCESS) {
        if (std::string why = txGainProblem(*conf); !why.empty()) {
            errorLine("lgw_txgain_setconf refused: " + why);
            result = LGW_HAL_ERROR;
        }
    }
    OJson rows = OJson::array();
    if (conf != nullptr) {
        for (unsigned i = 0; i < conf->size && i < TX_GAIN_LUT_SIZE_MAX; ++i) {
            const auto& r = conf->lut[i];
            rows.push_back({{"dig_gain", r.dig_gain},
                            {"pa_gain", r.pa_gain},
                            {"dac_gain", r.dac_gain},
                            {"mix_gain", r.mix_gain},
                            {"rf_power", r.rf_power}});
        }
    }
    logCall(st, {{"call", "lgw_txgain_setconf"}, {"size", conf != nullptr ? conf->size : 0}, {"lut", rows}}, result);
    return result;
}

LGW_EXPORT int lgw_start(void) {
    ensureInitialized();
    SimState& st = state();
    long long dropped = 0;
    int result = LGW_HAL_SUCCESS;
    std::string problem;
    {
        std::lock_guard lock(st.mutex);
        const bool wrongClock = st.settings.clksrc && st.boardClksrc != *st.settings.clksrc;
        problem = startProblem(st);
        if (st.startCalls++ < st.settings.startFailures || wrongClock || !problem.empty()) {
            result = LGW_HAL_ERROR;
        } else {
            st.started = true;
            ++st.runs;
            st.startedAt = Clock::now();
            st.txStartsAt = st.txBusyUntil = {};
            dropped = st.droppedStopped;
            st.droppedStopped = 0;
        }
        logCall(st, {{"call", "lgw_start"}}, result);
    }
    // Written without the lock: a slow reader of standard error must never hold up lgw_receive.
    if (!problem.empty()) errorLine("lgw_start failed: " + problem);
    if (dropped > 0) errorLine(std::to_string(dropped) + " datagrams dropped while the concentrator was stopped");
    return result;
}

LGW_EXPORT int lgw_stop(void) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    st.started = false;
    // What the concentrator held and nobody fetched goes with it.
    st.droppedStopped += static_cast<long long>(st.queue.size());
    st.queue.clear();
    logCall(st, {{"call", "lgw_stop"}}, LGW_HAL_SUCCESS);
    return LGW_HAL_SUCCESS;
}

LGW_EXPORT int lgw_receive(uint8_t max_pkt, struct lgw_pkt_rx_s* pkt_data) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    if (!st.started) return LGW_HAL_ERROR;
    if (st.receiveCalls++ < st.settings.receiveFailures) return LGW_HAL_ERROR;
    if (st.runs <= st.settings.failingRuns) return LGW_HAL_ERROR;
    if (max_pkt > 0 && pkt_data == nullptr) return LGW_HAL_ERROR;
    int n = 0;
    while (n < max_pkt && !st.queue.empty()) {
        pkt_data[n++] = st.queue.front();
        st.queue.pop_front();
    }
    return n;
}

LGW_EXPORT int lgw_send(struct lgw_pkt_tx_s pkt_data) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    long long call = st.sendCalls++;
    int result = LGW_HAL_SUCCESS;
    if (call < static_cast<long long>(st.settings.sendResults.size())) result = st.settings.sendResults[call];
    if (result == LGW_HAL_SUCCESS) {
        std::string why;
        if (!st.started) {
            errorLine("lgw_send refused: the concentrator is stopped");
            result = LGW_HAL_ERROR;
        } else if (!validTx(pkt_data, why)) {
            errorLine("lgw_send refused: invalid " + why);
            result = LGW_HAL_ERROR;
        }
    }
    if (result == LGW_HAL_SUCCESS) {
        auto busy = st.settings.txBusyMs ? std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::milliseconds(*st.settings.txBusyMs))
                                         : timeOnAir(pkt_data);
        // The logged time is the moment of acceptance, read before the busy period starts, so
        // two logged sends are never closer than the busy time.
        const std::string acceptedAt = utcNow();
        const Clock::time_point now = Clock::now();
        const uint32_t counter = counterNow(st, now);
        st.txStartsAt = now;
        if (pkt_data.tx_mode == TIMESTAMPED) st.txStartsAt += std::chrono::microseconds(pkt_data.count_us - counter);
        st.txBusyUntil = st.txStartsAt + busy;
        if (!st.settings.txFile.empty()) {
            OJson line = {{"freq_hz", pkt_data.freq_hz},
                          {"tx_mode", pkt_data.tx_mode},
                          {"count_us", pkt_data.count_us},
                          {"rf_chain", pkt_data.rf_chain},
                          {"rf_power", pkt_data.rf_power},
                          {"modulation", pkt_data.modulation},
                          {"bandwidth", pkt_data.bandwidth},
                          {"datarate", pkt_data.datarate},
                          {"coderate", pkt_data.coderate},
                          {"invert_pol", pkt_data.invert_pol},
                          {"f_dev", pkt_data.f_dev},
                          {"preamble", pkt_data.preamble},
                          {"no_crc", pkt_data.no_crc},
                          {"no_header", pkt_data.no_header},
                          {"size", pkt_data.size},
                          {"payload", hexText(pkt_data.payload, pkt_data.size)},
                          {"time", acceptedAt},
                          {"counter_us", counter}};
            appendLine(st.settings.txFile, line.dump());
        }
    }
    logCall(st, {{"call", "lgw_send"}, {"size", pkt_data.size}}, result);
    return result;
}

LGW_EXPORT int lgw_status(uint8_t select, uint8_t* code) {
    ensureInitialized();
    SimState& st = state();
    std::lock_guard lock(st.mutex);
    if (select != TX_STATUS || code == nullptr) return LGW_HAL_ERROR;
    const Clock::time_point now = Clock::now();
    if (!st.started) *code = TX_OFF;
    else if (now < st.txStartsAt) *code = TX_SCHEDULED;
    else if (now < st.txBusyUntil) *code = TX_EMITTING;
    else *code = TX_FREE;
    return LGW_HAL_SUCCESS;
}
