// The web feed on the real gateway: the items of a burst of frames come in the order the frames
// were received, from the very first frames after a start, while the worker still has to find the
// web thread's channel.
#include "support/gateway.h"
#include "support/ws_client.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Frame i: a proprietary frame whose payload carries i.
std::string payloadOf(int i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "E0%08X", static_cast<unsigned>(i));
    return hex;
}

std::vector<std::string> feedPayloads(FeedReader& feed) {
    std::vector<std::string> payloads;
    for (const std::string& text : feed.texts()) {
        const Json message = parseJson(text);
        for (const Json& item : message["event"]["items"]) payloads.push_back(item["payload"].get<std::string>());
    }
    return payloads;
}

}  // namespace

TEST(FeedOrderProcess, TheFirstBurstAfterAStartReachesTheFeedInOrder) {
    // Fewer frames than the worker keeps in flight and than the stand-in queues: none is dropped.
    constexpr int kFrames = 400;
    Gateway gw;
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    FeedReader feed(static_cast<std::uint16_t>(gw.port), Gateway::feedTarget(gw.login()));

    std::vector<std::string> sent;
    for (int i = 0; i < kFrames; ++i) {
        sent.push_back(payloadOf(i));
        gw.inject(Json{{"count_us", i}, {"payload", sent.back()}});
    }
    ASSERT_TRUE(gw.waitUntil([&] { return feedPayloads(feed).size() >= sent.size(); }, 30s))
        << feedPayloads(feed).size() << " items\n" << gw.out();
    EXPECT_EQ(feedPayloads(feed), sent);
    gw.expectHealthy();
}
