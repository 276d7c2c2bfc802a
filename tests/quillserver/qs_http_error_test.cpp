/*
 * Tests the server's HTTP error layer: the table mapping numeric codes to texts, how an
 * exception's shown message and logged text are chosen, throwing through the raise helper, the
 * JSON error object, and the JSON field getters that raise 400 errors. Each test calls these
 * functions directly, with no shared state or required order.
 */
#include "quillserver/http_error.h"
#include "quillserver/http_json.h"

#include <gtest/gtest.h>

using namespace quillserver;
using namespace tavrin::utils;

namespace {
// A plain cast, so any int, including values with no text such as 27000, can be passed as a code.
HttpErrorCode code(int n) { return static_cast<HttpErrorCode>(n); }
}  // namespace

TEST(QsHttpError, CodeTexts) {
    // Every code expected to have a text; the scan below compares its length against the count of
    // codes found with a text.
    const std::pair<int, const char*> table[] = {
        {10000, "Unspecified error"}, {10001, "Internal error"}, {10002, "Not implemented"},
        {21010, "GET method is required"}, {21011, "POST method is required"}, {21012, "PUT method is required"},
        {21013, "PATCH method is required"}, {21014, "DELETE method is required"}, {21022, "Missing query"},
        {21023, "Missing header"}, {21024, "Missing body"}, {21031, "Missing field"},
        {22000, "Unknown"}, {22001, "Unknown path"}, {22002, "Unknown ID"}, {22003, "Unknown data source kind"},
        {22004, "Unknown username"}, {22005, "Unknown account role"}, {22006, "Unknown owner token"},
        {22007, "Unknown field"}, {22008, "Unknown format"}, {22009, "Unknown requester"},
        {23000, "Invalid"}, {23001, "Invalid format"}, {23002, "Invalid JSON format"},
        {23003, "Invalid data source kind"},
        {23004, "Invalid time format. Time must be in form of 2006-01-02T03:04:05.000Z"},
        {23005, "Invalid nonce"}, {23006, "Invalid message size"}, {23007, "Invalid limit"}, {23008, "Invalid ID"},
        {23009, "Invalid password"}, {23010, "Invalid auth token"}, {23011, "Invalid account ID"},
        {23012, "Invalid username"}, {23013, "Invalid eventPin"}, {23014, "Invalid filter"},
        {24000, "Mismatch"}, {24001, "Checksums mismatch"}, {24002, "Message Authentication Codes mismatch"},
        {24003, "Message sizes mismatch"}, {24004, "Password mismatch"},
        {25000, "Exceed limit"}, {25001, "Exceed maximum number of items"},
        {25002, "Exceed maximum number of subscriptions"}, {25003, "Exceed maximum number of connections"},
        {26000, "Duplicated"}, {26001, "Duplicated username"}, {27001, "Old password"}, {27002, "Expired auth token"},
        {28000, "Forbidden"}, {28001, "Privileged account only"}, {28002, "Insufficient access right"},
        {28003, "Another session has already established"},
    };
    for (const auto& [n, text] : table) EXPECT_EQ(errorCodeText(code(n)), text) << n;
    // No code beyond the table has a text.
    std::size_t withText = 0;
    // The table entries are already known to have non-empty texts, so an equal count over 0..65535
    // means no other code in that range has one.
    for (int n = 0; n <= 65535; ++n)
        if (!errorCodeText(code(n)).empty()) ++withText;
    EXPECT_EQ(withText, std::size(table));
    // 27000 lies between 26001 and 27001, and 21015 is just past 21014; neither is in the table.
    for (int n : {27000, 21015, 12345, 0, 65535}) EXPECT_EQ(errorCodeText(code(n)), "") << n;
}

TEST(QsHttpError, MessageAndErrorTextRules) {
    struct Case {
        int status, code;
        std::string message, errorText;
        std::string wantMessage, wantWhat;
    };
    // An empty message takes the code's text (22001 gives "Unknown path"). what() is the errorText
    // if one is given, else the message as passed, so case one gives an empty what(). A code with
    // no text, such as 27000, leaves both empty.
    const Case cases[] = {
        {404, 22001, "", "", "Unknown path", ""},
        {400, 21031, "Missing field auth", "", "Missing field auth", "Missing field auth"},
        {400, 23001, "", "detail", "Invalid format", "detail"},
        {400, 23001, "shown", "logged", "shown", "logged"},
        {500, 27000, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto e = newHttpException(c.status, code(c.code), c.message, c.errorText);
        EXPECT_EQ(e.httpCode, c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.wantMessage);
        EXPECT_EQ(std::string(e.what()), c.wantWhat);
        // kind() reports "HttpException" for every case.
        EXPECT_STREQ(e.kind(), "HttpException");
    }
}

TEST(QsHttpError, RaiseThrowsTheSameError) {
    try {
        // Only a status and a code are given, so the message comes from the code's text.
        raiseHttpException(403, HttpErrorCode::InsufficientAccessRight);
        FAIL();
    } catch (const CatchableError& e) {
        // Catching the CatchableError base and casting shows that the thrown object is an
        // HttpException.
        const auto* http = dynamic_cast<const HttpException*>(&e);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->httpCode, 403);
        EXPECT_EQ(http->message, "Insufficient access right");
    }
}

TEST(QsHttpError, JsonErrorObjects) {
    // The code is written as a number and the message as a string; built from an exception, the
    // object uses that exception's message.
    EXPECT_EQ(newJsonError(newHttpException(404, HttpErrorCode::UnknownPath)).dump(),
              R"({"error":{"code":22001,"message":"Unknown path"}})");
    EXPECT_EQ(newJsonError(HttpErrorCode::UnspecifiedError).dump(),
              R"({"error":{"code":10000,"message":"Unspecified error"}})");
    // A code with no text still gives an object, with an empty message.
    EXPECT_EQ(newJsonError(code(27000)).dump(), R"({"error":{"code":27000,"message":""}})");
    EXPECT_TRUE(newJsonError(code(23000))["error"]["code"].is_number_integer());
}

TEST(QsHttpJson, MustGetAndMustGetString) {
    struct Case {
        const char* body;
        int wantCode;  // 0: no error
        const char* wantMessage;
    };
    // A null or empty member still counts as present. The lookup is case-sensitive, so "Auth" is
    // missing. A body that is not an object gives 23001, not 21031.
    const Case getCases[] = {
        {R"({"auth":null})", 0, ""},
        {R"({"auth":""})", 0, ""},
        {R"({})", 21031, "Missing field auth"},
        {R"({"Auth":"x"})", 21031, "Missing field auth"},
        {R"([1])", 23001, "Cannot get field auth from an non-object"},
        {R"("auth")", 23001, "Cannot get field auth from an non-object"},
    };
    for (const auto& c : getCases) {
        Json value = parseJson(c.body);
        try {
            const Json& member = httpJsonMustGet(value, "auth");
            EXPECT_EQ(c.wantCode, 0) << c.body;
            // Comparing addresses shows that the getter returns a reference into the parsed value.
            EXPECT_EQ(&member, &value["auth"]) << "the node itself, not a copy";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.httpCode, 400) << c.body;
            EXPECT_EQ(e.code, c.wantCode) << c.body;
            EXPECT_EQ(e.message, c.wantMessage) << c.body;
            EXPECT_EQ(std::string(e.what()), c.wantMessage) << c.body;
        }
    }
    // Unlike httpJsonMustGet, a null member is rejected here, since only strings pass. On success,
    // wantMessage holds the expected string value.
    const Case stringCases[] = {
        {R"({"auth":"tok"})", 0, "tok"},
        {R"({"auth":""})", 0, ""},
        {R"({"auth":null})", 23001, "Field auth is not a string"},
        {R"({"auth":1})", 23001, "Field auth is not a string"},
        {R"({"auth":true})", 23001, "Field auth is not a string"},
        {R"({"auth":[]})", 23001, "Field auth is not a string"},
        {R"({"auth":{}})", 23001, "Field auth is not a string"},
        {R"({})", 21031, "Missing field auth"},
        {R"([1])", 23001, "Cannot get field auth from an non-object"},
    };
    for (const auto& c : stringCases) {
        try {
            std::string got = httpJsonMustGetString(parseJson(c.body), "auth");
            EXPECT_EQ(c.wantCode, 0) << c.body;
            EXPECT_EQ(got, c.wantMessage) << c.body;
        } catch (const HttpException& e) {
            EXPECT_EQ(e.httpCode, 400) << c.body;
            EXPECT_EQ(e.code, c.wantCode) << c.body;
            EXPECT_EQ(e.message, c.wantMessage) << c.body;
        }
    }
}
