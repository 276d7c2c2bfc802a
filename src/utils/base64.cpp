/*
 * Encodes bytes as padded base64: each group of three bytes is split into four 6-bit indices into
 * the alphabet, and a shorter tail is padded with "=".
 */
#include "utils/base64.h"

namespace tavrin::utils {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64Encode(const std::uint8_t* d, std::size_t n) {
    std::string out;
    base64Append(out, d, n);
    return out;
}

void base64Append(std::string& out, const std::uint8_t* d, std::size_t n) {
    out.reserve(out.size() + (n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        out += kAlphabet[d[i] >> 2];
        out += kAlphabet[((d[i] & 3) << 4) | (d[i + 1] >> 4)];
        out += kAlphabet[((d[i + 1] & 15) << 2) | (d[i + 2] >> 6)];
        out += kAlphabet[d[i + 2] & 63];
    }
    // A one-byte tail of 0xFF gives index 63 ('/'), then (0xFF & 3) << 4 = 48 ('w'), so the text
    // is "/w==".
    if (n - i == 2) {
        out += kAlphabet[d[i] >> 2];
        out += kAlphabet[((d[i] & 3) << 4) | (d[i + 1] >> 4)];
        out += kAlphabet[(d[i + 1] & 15) << 2];
        out += '=';
    } else if (n - i == 1) {
        out += kAlphabet[d[i] >> 2];
        out += kAlphabet[(d[i] & 3) << 4];
        out += "==";
    }
}

}  // namespace tavrin::utils
