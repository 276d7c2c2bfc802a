/*
 * Maps a data-rate code to a spreading factor or a negative marker, and to the text of the log
 * line. The text function handles the two special codes itself and otherwise goes by the spreading
 * factor.
 */
#include "worker/format/datarate.h"

#include "lorawan/downlink.h"

using tavrin::lorawan::loraSpreadingFactor;

namespace tavrin::worker {

namespace {
// The code of a multi-SF channel's data rate.
constexpr uint32_t kMultiSfDatarate = 126;
}  // namespace

int spreadingFactorOf(uint32_t datarate) {
    if (const int sf = loraSpreadingFactor(datarate); sf != 0) return sf;
    switch (datarate) {
        case DR_UNDEFINED: return -1;
        case kMultiSfDatarate: return -2;
        default: return -3;
    }
}

std::string dataRateText(uint32_t datarate) {
    switch (datarate) {
        case DR_UNDEFINED: return "undefined";
        case kMultiSfDatarate: return "MULTI";
        default: break;
    }
    const int sf = spreadingFactorOf(datarate);
    if (sf >= 7) return std::to_string(sf);
    // Any other code without a spreading factor ends up here, printed in decimal.
    return "FSK" + std::to_string(datarate);
}

}  // namespace tavrin::worker
