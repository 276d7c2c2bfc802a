// JSON from clients and files: the nesting limit, errors that say where the reader stopped, and the
// log form that is cut without a recursive writer.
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

TEST(ClientJson, DeeperThanTheLimitIsRefusedAtTheBracketThatOpensOneLevelTooMany) {
    std::string objects;
    for (std::size_t i = 0; i <= kMaxClientJsonDepth; ++i) objects += R"({"k":)";
    objects += "1" + std::string(kMaxClientJsonDepth + 1, '}');
    // 64 levels of arrays, one to a line, the innermost holding a comment and an object.
    std::string lines;
    for (std::size_t i = 0; i < kMaxClientJsonDepth; ++i) lines += "[\n";
    lines += "  /* [ */ {}";
    struct Case {
        std::string text;
        std::size_t byte;
        TextPosition at;
    };
    const Case cases[] = {
        {nested(kMaxClientJsonDepth + 1), 65, {1, 65}},
        {objects, 321, {1, 321}},
        {"[" + nested(kMaxClientJsonDepth) + "]", 65, {1, 65}},
        {nested(100000), 65, {1, 65}},            // far too deep: refused long before the end
        {std::string(100000, '['), 65, {1, 65}},  // and unfinished
        {lines, 2 * kMaxClientJsonDepth + 11, {kMaxClientJsonDepth + 1, 11}},
    };
    for (const Case& c : cases) {
        try {
            parseClientJson(c.text);
            ADD_FAILURE() << "accepted " << c.text.substr(0, 40);
        } catch (const JsonDepthError& e) {
            EXPECT_EQ(e.reason, "JSON nested deeper than 64 levels");
            EXPECT_EQ(e.what(), "parse error at line " + std::to_string(c.at.line) + ", column " +
                                    std::to_string(c.at.column) + ": JSON nested deeper than 64 levels");
            EXPECT_EQ(e.byte, c.byte) << c.text.substr(0, 40);
            EXPECT_EQ(e.at.line, c.at.line) << c.text.substr(0, 40);
            EXPECT_EQ(e.at.column, c.at.column) << c.text.substr(0, 40);
        }
    }
    // Depth counts open containers, not containers seen: many siblings are fine.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(kMaxClientJsonDepth - 1);
    wide += "]";
    EXPECT_EQ(parseClientJson(wide).size(), 1000u);
    EXPECT_THROW(parseClientJson(nested(3), 2), JsonDepthError);
}

TEST(ClientJson, EveryOtherFaultSaysWhereTheReaderStoppedAndWhy) {
    struct Case {
        std::string text;
        std::string reason;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 1, 1},
        {"// nothing\n", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
         2, 1},
        {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 1, 4},
        {"{\n  \"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':'", 2, 7},
        {"[1]]", "syntax error while parsing value - unexpected ']'; expected end of input", 1, 4},
        {"\"\xff\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"<FF>'", 1,
         2},
        // A number out of range: at its first character.
        {"[1e400]", "number overflow parsing '1e400'", 1, 2},
        {"{\n  \"freq\": [1, -1E+400 ]\n}", "number overflow parsing '-1E+400'", 2, 15},
    };
    for (const Case& c : cases) {
        try {
            parseClientJson(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const JsonDepthError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        } catch (const JsonTextError& e) {
            EXPECT_EQ(e.reason, c.reason) << c.text;
            EXPECT_EQ(e.at.line, c.line) << c.text;
            EXPECT_EQ(e.at.column, c.column) << c.text;
        }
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
