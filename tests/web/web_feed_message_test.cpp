// The feed's message: one report in the envelope the console's packet log reads, compact, with
// the report's members in the order the worker wrote them.
#include "web/feed_message.h"

#include <gtest/gtest.h>

using tavrin::utils::Json;
using tavrin::web::feedMessage;

TEST(FeedMessage, OneReportInTheEnvelopeWithItsMembersInOrder) {
    Json report = Json::object();
    report["timestamp"] = "2024-05-01T10:00:00.000Z";
    report["payload"] = "40";
    report["content"] = Json{{"fPort", 1}, {"devAddr", "26011F2E"}};
    EXPECT_EQ(feedMessage(std::move(report)),
              R"({"event":{"items":[{"timestamp":"2024-05-01T10:00:00.000Z","payload":"40",)"
              R"("content":{"fPort":1,"devAddr":"26011F2E"}}]}})");
}
