/*
 * Derives UTC calendar fields and fixed-width text from a signed nanosecond count. Each field
 * comes from floor division of `t.ns`, so moments before 1970 get fields in their usual ranges.
 * Arithmetic that can leave the 64-bit range goes through the checked helpers, which throw
 * OverflowError. All the text forms go through `format`, which writes 30 characters into a
 * caller's buffer.
 */
#include "timestamp/timestamp.h"

#include <time.h>

#include <ostream>

using tavrin::utils::OverflowError;
using tavrin::utils::ValueError;

namespace tavrin::timestamp {

namespace {

constexpr std::int64_t nsPerSecond = 1000000000;
constexpr std::int64_t nsPerMinute = 60 * nsPerSecond;
constexpr std::int64_t nsPerHour = 60 * nsPerMinute;
constexpr std::int64_t nsPerDay = 24 * nsPerHour;

[[noreturn]] void overflow() { throw OverflowError("over- or underflow"); }

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) overflow();
    return r;
}

std::int64_t checkedSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) overflow();
    return r;
}

std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) overflow();
    return r;
}

// Quotient rounded towards minus infinity; divisor positive.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // Truncating division is lowered by one for a negative dividend with a remainder. So
    // floorDiv(-1, nsPerDay) is -1, and one nanosecond before the epoch falls on day -1,
    // 1969-12-31.
    std::int64_t q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

// Remainder with the sign of the (positive) divisor.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    // Together with floorDiv, this gives hour 23 for t.ns = -1: floorDiv(-1, nsPerHour) is -1, and
    // floorMod(-1, 24) is 23.
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Writes `value` (0 <= value < 10^width) as exactly `width` decimal digits.
char* digits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Writes the text form into `text` (at least 30 characters) and returns its end.
char* format(char* text, Timestamp t, bool nanoseconds) {
    YearMonthDay date = yearMonthDay(t);
    // Every log line starts with one of these: the digits are written directly rather than
    // through printf's format parsing. The nanoseconds of a 64-bit count span the years 1677 to
    // 2262, so the year always has four digits.
    char* p = digits(text, date.year, 4);
    *p++ = '-';
    p = digits(p, date.month, 2);
    *p++ = '-';
    p = digits(p, date.day, 2);
    *p++ = 'T';
    p = digits(p, hour(t), 2);
    *p++ = ':';
    p = digits(p, minute(t), 2);
    *p++ = ':';
    p = digits(p, second(t), 2);
    *p++ = '.';
    p = nanoseconds ? digits(p, subSecond(t), 9) : digits(p, milliSecond(t), 3);
    *p++ = 'Z';
    return p;
}

std::string format(Timestamp t, bool nanoseconds) {
    // The text has 23 digits (nine of them fractional) and 7 separators, 30 characters in all, so
    // 32 leaves room.
    char text[32];
    return std::string(text, format(text, t, nanoseconds));
}

}  // namespace

Timestamp systemRealTime() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) throw TimestampError("clock_gettime failed");
    return Timestamp{checkedAdd(checkedMul(now.tv_sec, nsPerSecond), now.tv_nsec)};
}

std::int64_t daySinceEpoch(Timestamp t) { return floorDiv(t.ns, nsPerDay); }

YearMonthDay yearMonthDay(Timestamp t) {
    // Civil date from a day count, in eras of 400 years (146097 days) counted from 0000-03-01.
    std::int64_t z = checkedAdd(daySinceEpoch(t), 719468);
    // This is floor division done by hand. For a negative z, subtracting 146096 first makes the
    // truncating division round down, so days before 0000-03-01 fall in era -1 and dayOfEra stays
    // within 0 to 146096.
    std::int64_t era = (z >= 0 ? z : checkedSub(z, 146096)) / 146097;
    std::int64_t dayOfEra = checkedSub(z, checkedMul(era, 146097));
    // Worked for t.ns = 0: z = 719468, era = 4, dayOfEra = 135080, yearOfEra = 369, dayOfYear =
    // 306, mp = 10, day = 1, month = 1, and year = 1969 + 1 = 1970.
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March (mp 0), so February and its leap day come last. mp 10 and 11
    // are January and February of the next calendar year, which is why the year is raised below
    // when month <= 2.
    std::int64_t mp = (5 * dayOfYear + 2) / 153;
    std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = checkedAdd(yearOfEra, checkedMul(400, era));
    if (month <= 2) year = checkedAdd(year, 1);
    return YearMonthDay{year, month, day};
}

std::int64_t hour(Timestamp t) { return floorMod(floorDiv(t.ns, nsPerHour), 24); }
std::int64_t minute(Timestamp t) { return floorMod(floorDiv(t.ns, nsPerMinute), 60); }
std::int64_t second(Timestamp t) { return floorMod(floorDiv(t.ns, nsPerSecond), 60); }
std::int64_t milliSecond(Timestamp t) { return floorMod(floorDiv(t.ns, 1000000), 1000); }
std::int64_t subSecond(Timestamp t) { return floorMod(t.ns, nsPerSecond); }

std::string toString(Timestamp t) { return format(t, true); }

void appendText(std::string& out, Timestamp t) {
    char text[32];
    out.append(text, format(text, t, true));
}
std::string zulu(Timestamp t) { return format(t, false); }

std::int64_t operator-(Timestamp a, Timestamp b) { return checkedSub(a.ns, b.ns); }

void formatValue(std::string& out, Timestamp t, std::string_view spec) {
    std::string text = toString(t);
    char fill = ' ';
    char align = '<';
    std::size_t pos = 0;
    auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
    // When the second character is an alignment, the first is the fill, so "*>40" gives fill '*'.
    // A spec such as ">40" or "<" sets only the alignment.
    if (spec.size() >= 2 && isAlign(spec[1])) {
        fill = spec[0];
        align = spec[1];
        pos = 2;
    } else if (!spec.empty() && isAlign(spec[0])) {
        align = spec[0];
        pos = 1;
    }
    std::size_t width = 0;
    for (; pos < spec.size(); ++pos) {
        char c = spec[pos];
        // The width is checked before each multiplication, which keeps it from overflowing. A
        // sign, a type letter or any other non-digit is refused.
        if (c < '0' || c > '9' || width > 100000) throw ValueError("invalid format specification: " + std::string(spec));
        width = width * 10 + static_cast<std::size_t>(c - '0');
    }
    std::size_t padding = width > text.size() ? width - text.size() : 0;
    // Worked for "^33": the text is 30 characters, so padding is 3, with one fill before and two
    // after. A width of 30 or less adds nothing.
    std::size_t before = align == '>' ? padding : align == '^' ? padding / 2 : 0;
    out.append(before, fill);
    out += text;
    out.append(padding - before, fill);
}

std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << toString(t); }

}  // namespace tavrin::timestamp
