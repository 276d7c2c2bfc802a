// The strict look-up that tries a member's usual place first: it finds the member wherever it is,
// and fails as the look-up by name does.
#include "utils/json_read.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavrin::utils;

namespace {

std::string lookUpFailure(const Json& value, const char* key, std::size_t position) {
    try {
        jsonAtPosition(value, key, position, ".record.");
    } catch (const KeyError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(JsonReadAtPosition, FindsTheMemberWhereverItIs) {
    const Json record = parseJson(R"({"freq_hz": 1, "if_chain": 2, "status": 3})");
    struct Case {
        const char* key;
        std::size_t position;
        int expected;
    };
    for (const Case& c : {Case{"freq_hz", 0, 1}, Case{"status", 2, 3},  // in place
                          Case{"status", 0, 3}, Case{"freq_hz", 2, 1},  // another member there
                          Case{"if_chain", 3, 2}, Case{"if_chain", 99, 2}}) {  // past the last member
        EXPECT_EQ(jsonAtPosition(record, c.key, c.position), c.expected) << c.key << " at " << c.position;
    }
    // The member itself, not a copy.
    EXPECT_EQ(&jsonAtPosition(record, "status", 0), &record.at("status"));
}

TEST(JsonReadAtPosition, FailsAsTheLookUpByName) {
    EXPECT_EQ(lookUpFailure(parseJson(R"({"a": 1})"), "b", 0), "key not found: .record.b");
    EXPECT_EQ(lookUpFailure(parseJson(R"({"a": 1})"), "b", 5), "key not found: .record.b");
    EXPECT_EQ(lookUpFailure(parseJson("[1, 2]"), "a", 0), "key not found: .record.a");
    EXPECT_EQ(lookUpFailure(Json(), "a", 0), "key not found: .record.a");
    try {
        jsonAtPosition(parseJson("{}"), "size", 14);
        ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "key not found: .size");
    }
}
