// The concentrator library's data-rate codes of a received frame, as the frame log lines and the
// device decoders read them.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::worker {

// Spreading factor of a data-rate code: 2 gives 7, 4 gives 8, 8 gives 9, 16 gives 10, 32 gives 11,
// 64 gives 12; 0 (undefined) gives -1, 126 (multi-SF) gives -2, any other code -3.
int spreadingFactorOf(uint32_t datarate);

// Data-rate text of the frame log line: 0 "undefined", the SF codes "7" to "12", 126 "MULTI",
// any other code "FSK" followed by the code in decimal.
std::string dataRateText(uint32_t datarate);

}  // namespace tavrin::worker
