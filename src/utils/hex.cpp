#include "utils/hex.h"

namespace tavrin::utils {

std::string upperHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kUpperHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kUpperHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace tavrin::utils
