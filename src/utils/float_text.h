// Text of a floating-point value in log lines: "%.16g" of the value as a double, with ".0"
// appended when the text holds neither a '.' nor a letter; infinities print "inf"/"-inf",
// a NaN "nan".
#pragma once

#include <string>

namespace tavrin::utils {

std::string floatText(double value);
// The same text appended to `out`.
void appendFloatText(std::string& out, double value);

}  // namespace tavrin::utils
