// The recursive merge of a patch into a document: member order, replacement rules, inputs kept.
#include "utils/json_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavrin::utils;

namespace {

// One row of the table. The patch is parsed into the optional only when given, so nullptr means no
// patch at all. The expected text is compared with the compact dump, which makes member order part
// of the check.
struct MergeCase {
    const char* base;
    const char* patch;  // nullptr: no patch
    const char* expected;
};

TEST(JsonMerge, Table) {
    // The rows also show three rules. Arrays are replaced whole: [1,2] patched with [3] gives [3].
    // A null is stored as a value rather than removing its key. When either side is not an object,
    // the patch wins outright.
    const MergeCase cases[] = {
        // A named key moves behind the keys the patch leaves alone, at every level.
        {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":5}})", R"({"a":1,"b":{"d":3,"c":5}})"},
        {R"({"a":1,"b":2,"c":3})", R"({"a":9})", R"({"b":2,"c":3,"a":9})"},
        {R"({"a":1})", nullptr, R"({"a":1})"},
        {R"({"a":1})", "{}", R"({"a":1})"},
        {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
        {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
        {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":{"x":1}})", R"({"a":7})", R"({"a":7})"},
        {R"({"a":7})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {R"({"a":1})", "5", "5"},
        {"5", R"({"a":1})", R"({"a":1})"},
        {R"({"a":1})", "null", "null"},
        {"[1,2]", "[3]", "[3]"},
        {R"({"s":{"t":{"u":1,"v":2},"w":3}})", R"({"s":{"t":{"u":4}}})", R"({"s":{"w":3,"t":{"v":2,"u":4}}})"},
    };
    for (const auto& c : cases) {
        Json base = Json::parse(c.base);
        std::optional<Json> patch;
        if (c.patch) patch = Json::parse(c.patch);
        // The copies are taken before the call, so the last two checks catch any change merge made
        // to its arguments.
        Json baseCopy = base;
        std::optional<Json> patchCopy = patch;
        Json result = merge(base, patch);
        EXPECT_EQ(result.dump(), c.expected) << c.base << " + " << (c.patch ? c.patch : "none");
        EXPECT_EQ(base.dump(), baseCopy.dump()) << "base changed";
        EXPECT_EQ(patch, patchCopy) << "patch changed";
    }
}

// Nested values of the result are changed here, and neither input may show it. So the result holds
// its own members from both sides.
TEST(JsonMerge, ResultSharesNothingWithTheInputs) {
    Json base = Json::parse(R"({"a":{"b":[1]}})");
    Json patch = Json::parse(R"({"c":{"d":1}})");
    Json result = merge(base, patch);
    result["a"]["b"].push_back(2);
    result["c"]["d"] = 2;
    EXPECT_EQ(base.dump(), R"({"a":{"b":[1]}})");
    EXPECT_EQ(patch.dump(), R"({"c":{"d":1}})");
}

}  // namespace
