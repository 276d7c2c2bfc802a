#include "utils/float_text.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tavrin::utils {

std::string floatText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%.16g", value);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    for (char c : text) {
        if (c == '.' || std::isalpha(static_cast<unsigned char>(c))) return text;
    }
    text += ".0";
    return text;
}

}  // namespace tavrin::utils
