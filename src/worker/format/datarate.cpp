#include "worker/format/datarate.h"

int spreadingFactorOf(uint32_t datarate) {
    switch (datarate) {
        case 2: return 7;
        case 4: return 8;
        case 8: return 9;
        case 16: return 10;
        case 32: return 11;
        case 64: return 12;
        case 0: return -1;
        case 126: return -2;
        default: return -3;
    }
}

std::string dataRateText(uint32_t datarate) {
    switch (datarate) {
        case 0: return "undefined";
        case 126: return "MULTI";
        default: break;
    }
    const int sf = spreadingFactorOf(datarate);
    if (sf >= 7) return std::to_string(sf);
    return "FSK" + std::to_string(datarate);
}
