// The common error base and the general error kinds shared by every module. Each module derives
// its own error types from `CatchableError`.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavrin::utils {

struct CatchableError : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The error's type name, as shown in "Error: unhandled exception: <text> [<kind>]".
    virtual const char* kind() const noexcept { return "CatchableError"; }
};

// `Base` may be a qualified name (`tavrin::utils::CatchableError`): the constructors are inherited
// through a member alias, since `using Base::Base` only works for a plain name.
#define TAVRIN_ERROR_KIND(Name, Base)                                        \
    struct Name : Base {                                                     \
        using KindBase = Base;                                               \
        using KindBase::KindBase;                                            \
        const char* kind() const noexcept override { return #Name; }         \
    }

// A value that does not fit what is expected (bad text, bad enumeration name, unreadable file).
TAVRIN_ERROR_KIND(ValueError, CatchableError);
// A required member of a JSON object or table is missing.
TAVRIN_ERROR_KIND(KeyError, CatchableError);
// An integer outside the range of the field it goes into.
TAVRIN_ERROR_KIND(RangeError, CatchableError);
// An index past the end of a fixed-size sequence.
TAVRIN_ERROR_KIND(IndexError, CatchableError);

// RangeError "value out of range: <value> notin <low> .. <high>", the value as written.
[[noreturn]] inline void raiseRangeError(const std::string& value, long long low, long long high) {
    throw RangeError("value out of range: " + value + " notin " + std::to_string(low) + " .. " + std::to_string(high));
}

// IndexError "index <index> not in 0 .. <last>", for a sequence whose last index is `last`.
[[noreturn]] inline void raiseIndexError(std::size_t index, std::size_t last) {
    throw IndexError("index " + std::to_string(index) + " not in 0 .. " + std::to_string(last));
}
// Arithmetic that leaves the signed 64-bit range.
TAVRIN_ERROR_KIND(OverflowError, CatchableError);

}  // namespace tavrin::utils
