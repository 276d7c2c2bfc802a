#include "utils/float_text.h"

#include <charconv>
#include <cmath>

namespace tavrin::utils {

std::string floatText(double value) {
    std::string text;
    appendFloatText(text, value);
    return text;
}

void appendFloatText(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // std::to_chars with a precision writes what printf's "%.16g" writes, without its locale and
    // format parsing (several of these go into every decoded frame's log line).
    char buf[40];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 2, value, std::chars_format::general, 16);
    char* end = r.ptr;
    bool plain = true;  // neither a '.' nor an exponent
    for (const char* c = buf; c != end; ++c) plain = plain && *c != '.' && *c != 'e';
    if (plain) {
        *end++ = '.';
        *end++ = '0';
    }
    out.append(buf, end);
}

}  // namespace tavrin::utils
