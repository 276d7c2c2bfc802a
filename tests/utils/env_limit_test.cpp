// Limits read from the environment: what is taken, and the one line for a value that is ignored.
#include "utils/env_limit.h"

#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace std::chrono_literals;
using testsupport::StdoutCapture;

namespace {

constexpr const char* kEnvLimitVariable = "TAVRIN_TEST_ENV_LIMIT";

// The variable set to `value` (unset for nullptr) while the object lives.
class EnvLimitVariable {
public:
    explicit EnvLimitVariable(const char* value) {
        if (value != nullptr) ::setenv(kEnvLimitVariable, value, 1);
        else ::unsetenv(kEnvLimitVariable);
    }
    ~EnvLimitVariable() { ::unsetenv(kEnvLimitVariable); }
    EnvLimitVariable(const EnvLimitVariable&) = delete;
    EnvLimitVariable& operator=(const EnvLimitVariable&) = delete;
};

std::vector<std::string> ignoredLine(const std::string& value, const std::string& expected) {
    return {"test: ignoring " + std::string(kEnvLimitVariable) + "=" + value + " (not " + expected + ")"};
}

}  // namespace

TEST(EnvLimit, WholeNumberFromOneToTheBound) {
    struct Case {
        const char* value;     // nullptr: not set
        std::int64_t expected;
        bool ignored;
    };
    // Fallback 7 (the default may lie below the bound, as a port's does), bound 500.
    const Case cases[] = {
        {nullptr, 7, false}, {"1", 1, false},    {"500", 500, false}, {"42", 42, false},
        {"501", 7, true},    {"0", 7, true},     {"-3", 7, true},     {"", 7, true},
        {"12ms", 7, true},   {" 12", 7, true},   {"+12", 7, true},    {"1.5", 7, true},
        {"99999999999999999999", 7, true},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? c.value : "<not set>";
        const EnvLimitVariable variable(c.value);
        StdoutCapture out;
        EXPECT_EQ(wholeNumberFromEnvironment(kEnvLimitVariable, 7, 500, "test"), c.expected) << shown;
        const std::vector<std::string> lines = out.lines();
        EXPECT_EQ(lines, c.ignored ? ignoredLine(c.value, "a whole number from 1 to 500") : std::vector<std::string>{})
            << shown;
    }
}

TEST(EnvLimit, MillisecondsAboveZero) {
    struct Case {
        const char* value;  // nullptr: not set
        std::chrono::milliseconds expected;
        bool ignored;
    };
    const Case cases[] = {
        {nullptr, 900ms, false}, {"1", 1ms, false},      {"86400000", 86400000ms, false},
        {"0", 900ms, true},      {"-5", 900ms, true},    {"2s", 900ms, true},
        {"", 900ms, true},       {"99999999999999999999", 900ms, true},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? c.value : "<not set>";
        const EnvLimitVariable variable(c.value);
        StdoutCapture out;
        EXPECT_EQ(limitFromEnvironment(kEnvLimitVariable, 900ms, "test"), c.expected) << shown;
        const std::vector<std::string> lines = out.lines();
        EXPECT_EQ(lines, c.ignored ? ignoredLine(c.value, "a whole number of milliseconds above 0")
                                   : std::vector<std::string>{})
            << shown;
    }
}
