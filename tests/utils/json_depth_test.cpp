// Client JSON: the nesting limit, and the log form that is cut without a recursive writer.
#include "utils/json_depth.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavrin::utils;

namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ClientJson, ParsesLikeTheReaderUpToTheLimit) {
    // Comments, members in order, every kind of value: the same document as parseJson gives.
    const std::string text = R"({"b":1, /* note */ "a":[true,null,-2.5,"x\u00e9"], "c":{"d":{}} // end
    })";
    EXPECT_EQ(parseClientJson(text), parseJson(text));
    EXPECT_EQ(parseClientJson(text).dump(), R"({"b":1,"a":[true,null,-2.5,"xé"],"c":{"d":{}}})");
    EXPECT_EQ(parseClientJson(nested(kMaxClientJsonDepth, "7")), parseJson(nested(kMaxClientJsonDepth, "7")));
    EXPECT_EQ(parseClientJson("3"), Json(3));
}

TEST(ClientJson, DeeperThanTheLimitIsRefusedWhateverTheShape) {
    std::string objects;
    for (std::size_t i = 0; i <= kMaxClientJsonDepth; ++i) objects += R"({"k":)";
    objects += "1" + std::string(kMaxClientJsonDepth + 1, '}');
    const std::string cases[] = {
        nested(kMaxClientJsonDepth + 1),
        objects,
        "[" + nested(kMaxClientJsonDepth) + "]",
        nested(100000),               // far too deep: refused long before the end
        std::string(100000, '['),     // and unfinished
    };
    for (const auto& text : cases) {
        try {
            parseClientJson(text);
            ADD_FAILURE() << "accepted " << text.substr(0, 40);
        } catch (const JsonDepthError& e) {
            EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
        }
    }
    // Depth counts open containers, not containers seen: many siblings are fine.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(kMaxClientJsonDepth - 1);
    wide += "]";
    EXPECT_EQ(parseClientJson(wide).size(), 1000u);
    EXPECT_THROW(parseClientJson(nested(3), 2), JsonDepthError);
}

TEST(ClientJson, SyntaxErrorsAreTheReadersOwn) {
    for (const char* text : {"", "not json", "[1,", "{\"a\" 1}", "[1]]", "\"\xff\""}) {
        EXPECT_THROW(parseClientJson(text), Json::parse_error) << text;
    }
}

TEST(ClientJson, PrefixIsTheStartOfTheCompactText) {
    const Json values[] = {
        parseJson(R"({ "hello" : [1, 2] })"),
        parseJson(R"({"a":{"b":[{"c":"x\"y"},[],{}]},"z":-0.5,"n":null})"),
        parseJson(nested(kMaxClientJsonDepth, R"({"deep":true})")),
        Json("just a text"),
        Json(42),
        Json::array(),
    };
    for (const Json& v : values) {
        const std::string whole = v.dump();
        EXPECT_EQ(compactJsonPrefix(v, whole.size() + 100), whole);
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole.size() / 2, whole.size()}) {
            EXPECT_EQ(compactJsonPrefix(v, limit), whole.substr(0, limit)) << whole << " at " << limit;
        }
    }
}

TEST(ClientJson, PrefixOfAHugeValueStaysSmall) {
    // 64 KiB of feed message: nothing beyond the kept characters is written.
    Json big = Json::array();
    for (int i = 0; i < 8000; ++i) big.push_back("element-" + std::to_string(i));
    EXPECT_EQ(compactJsonPrefix(big, 200).size(), 200u);
    EXPECT_EQ(compactJsonPrefix(big, 200), big.dump().substr(0, 200));
}

}  // namespace
