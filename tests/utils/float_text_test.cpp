#include "utils/float_text.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tavrin::utils;

TEST(FloatText, FormatsLikeTheLogLines) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {-166.0, "-166.0"},
        {0.0, "0.0"},
        {7.5, "7.5"},
        {static_cast<double>(-57.25f), "-57.25"},
        {static_cast<double>(0.1f), "0.1000000014901161"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}
