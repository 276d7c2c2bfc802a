/*
 * Wraps one frame report as the only element of items under event and dumps it compactly, so each
 * feed message carries exactly one report.
 */
#include "web/feed_message.h"

#include <utility>

using tavrin::utils::Json;

namespace tavrin::web {

std::string feedMessage(Json report) {
    Json items = Json::array();
    items.push_back(std::move(report));
    Json event = Json::object();
    event["items"] = std::move(items);
    Json message = Json::object();
    message["event"] = std::move(event);
    return message.dump();
}

}  // namespace tavrin::web
