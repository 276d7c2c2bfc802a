// The system's one representation of a moment: nanoseconds since 1970-01-01T00:00:00Z read from
// the wall clock (negative before 1970). Every text form is UTC; there is no parser.
#pragma once

#include "utils/errors.h"

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavrin::timestamp {

// The real-time clock cannot be read: "clock_gettime failed".
TAVRIN_ERROR_KIND(TimestampError, tavrin::utils::CatchableError);

struct Timestamp {
    std::int64_t ns = 0;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct YearMonthDay {
    std::int64_t year;
    std::int64_t month;  // 1 to 12
    std::int64_t day;    // 1 to 31
    friend bool operator==(const YearMonthDay&, const YearMonthDay&) = default;
};

// The current moment. Throws TimestampError when the clock cannot be read, OverflowError past 2262.
Timestamp systemRealTime();

// Whole days since the epoch, rounded towards minus infinity.
std::int64_t daySinceEpoch(Timestamp t);
// Proleptic Gregorian calendar date (UTC).
YearMonthDay yearMonthDay(Timestamp t);
std::int64_t hour(Timestamp t);         // 0 to 23
std::int64_t minute(Timestamp t);       // 0 to 59
std::int64_t second(Timestamp t);       // 0 to 59
std::int64_t milliSecond(Timestamp t);  // 0 to 999
std::int64_t subSecond(Timestamp t);    // 0 to 999999999

// "2020-09-13T12:26:40.123456789Z": nine fractional digits.
std::string toString(Timestamp t);
// The same text appended to `out`.
void appendText(std::string& out, Timestamp t);
// "2020-09-13T12:26:40.123Z": three fractional digits, cut, not rounded.
std::string zulu(Timestamp t);

// a - b in nanoseconds; OverflowError outside the signed 64-bit range.
std::int64_t operator-(Timestamp a, Timestamp b);

// Appends `toString(t)` to `out`, padded and aligned as a text would be by a format specification
// "[[fill]align][width]" (align '<' (default for texts), '>' or '^'; e.g. "", "40", "*>40").
// Throws ValueError for a specification it cannot read.
void formatValue(std::string& out, Timestamp t, std::string_view spec);

std::ostream& operator<<(std::ostream& os, Timestamp t);

}  // namespace tavrin::timestamp
