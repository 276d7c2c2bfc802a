#include "timestamp/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

using namespace tavrin::timestamp;
using namespace tavrin::utils;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(Timestamp, TextForms) {
    struct Row {
        std::int64_t ns;
        const char* text;
        const char* zulu;
    };
    const Row rows[] = {
        {0, "1970-01-01T00:00:00.000000000Z", "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
        {-86400000000000, "1969-12-31T00:00:00.000000000Z", "1969-12-31T00:00:00.000Z"},
        {951782400000000000, "2000-02-29T00:00:00.000000000Z", "2000-02-29T00:00:00.000Z"},
        {1600000000123456789, "2020-09-13T12:26:40.123456789Z", "2020-09-13T12:26:40.123Z"},
        {999999, "1970-01-01T00:00:00.000999999Z", "1970-01-01T00:00:00.000Z"},  // cut, not rounded
        {kMax, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z"},
        {kMin, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z"},
        {951868800000000000, "2000-03-01T00:00:00.000000000Z", "2000-03-01T00:00:00.000Z"},
        {-2208988800000000000, "1900-01-01T00:00:00.000000000Z", "1900-01-01T00:00:00.000Z"},
        {4107542399999999999, "2100-02-28T23:59:59.999999999Z", "2100-02-28T23:59:59.999Z"},
    };
    for (const Row& row : rows) {
        Timestamp t{row.ns};
        EXPECT_EQ(toString(t), row.text) << row.ns;
        EXPECT_EQ(zulu(t), row.zulu) << row.ns;
    }
}

TEST(Timestamp, FieldsUseFloorDivision) {
    struct Row {
        std::int64_t ns;
        std::int64_t days, year, month, day, hour, minute, second, milli, sub;
    };
    const Row rows[] = {
        {0, 0, 1970, 1, 1, 0, 0, 0, 0, 0},
        {-1, -1, 1969, 12, 31, 23, 59, 59, 999, 999999999},
        {1600000000123456789, 18518, 2020, 9, 13, 12, 26, 40, 123, 123456789},
        {kMin, -106752, 1677, 9, 21, 0, 12, 43, 145, 145224192},
        {kMax, 106751, 2262, 4, 11, 23, 47, 16, 854, 854775807},
    };
    for (const Row& r : rows) {
        Timestamp t{r.ns};
        EXPECT_EQ(daySinceEpoch(t), r.days) << r.ns;
        EXPECT_EQ(yearMonthDay(t), (YearMonthDay{r.year, r.month, r.day})) << r.ns;
        EXPECT_EQ(hour(t), r.hour) << r.ns;
        EXPECT_EQ(minute(t), r.minute) << r.ns;
        EXPECT_EQ(second(t), r.second) << r.ns;
        EXPECT_EQ(milliSecond(t), r.milli) << r.ns;
        EXPECT_EQ(subSecond(t), r.sub) << r.ns;
    }
}

TEST(Timestamp, CalendarAgreesWithTheOperatingSystemOverTheRange) {
    // Every 997th day from the smallest to the largest moment, against gmtime_r.
    for (std::int64_t day = daySinceEpoch(Timestamp{kMin}) + 1; day < daySinceEpoch(Timestamp{kMax}); day += 997) {
        time_t seconds = static_cast<time_t>(day) * 86400 + 3723;
        struct tm parts {};
        ASSERT_TRUE(gmtime_r(&seconds, &parts));
        Timestamp t{static_cast<std::int64_t>(seconds) * 1000000000};
        ASSERT_EQ(yearMonthDay(t), (YearMonthDay{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday})) << day;
        ASSERT_EQ(hour(t), 1);
        ASSERT_EQ(minute(t), 2);
        ASSERT_EQ(second(t), 3);
        ASSERT_EQ(toString(t).size(), 30u);  // four-digit years throughout
    }
}

TEST(Timestamp, DifferenceAndOverflow) {
    Timestamp a{1600000000123456789};
    Timestamp b{a.ns - 180000000000};
    EXPECT_EQ(a - b, 180000000000);
    EXPECT_EQ(b - a, -180000000000);
    EXPECT_EQ(Timestamp{kMax} - Timestamp{0}, kMax);
    try {
        (void)(Timestamp{kMax} - Timestamp{-1});
        ADD_FAILURE() << "no overflow";
    } catch (const OverflowError& e) {
        EXPECT_STREQ(e.kind(), "OverflowError");
    }
    EXPECT_THROW((void)(Timestamp{kMin} - Timestamp{1}), OverflowError);
}

TEST(Timestamp, SystemRealTimeReadsTheWallClock) {
    time_t before = time(nullptr);
    Timestamp now = systemRealTime();
    time_t after = time(nullptr);
    EXPECT_GE(now.ns / 1000000000, static_cast<std::int64_t>(before));
    EXPECT_LE(now.ns / 1000000000, static_cast<std::int64_t>(after));
    EXPECT_LE(now, systemRealTime());
    EXPECT_STREQ(TimestampError("clock_gettime failed").kind(), "TimestampError");
}

TEST(Timestamp, FormatValuePadsLikeText) {
    Timestamp t{0};
    const std::string text = "1970-01-01T00:00:00.000000000Z";  // 30 characters
    struct Row {
        const char* spec;
        std::string expected;
    };
    const Row rows[] = {
        {"", text},
        {"10", text},
        {"34", text + "    "},
        {"<34", text + "    "},
        {">34", "    " + text},
        {"^35", "  " + text + "   "},
        {"*>32", "**" + text},
    };
    for (const Row& row : rows) {
        std::string out = "[";
        formatValue(out, t, row.spec);
        EXPECT_EQ(out, "[" + row.expected) << row.spec;
    }
    std::string out;
    EXPECT_THROW(formatValue(out, t, "x"), ValueError);
    std::ostringstream stream;
    stream << Timestamp{-1};
    EXPECT_EQ(stream.str(), "1969-12-31T23:59:59.999999999Z");
}
