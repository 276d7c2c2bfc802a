#include "start.h"

#include "threads/lora_thread.h"
#include "threads/web_thread.h"
#include "threads/worker_thread.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/read_file.h"
#include "utils/spawn.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;

namespace tavrin {

namespace {

// The soft descriptor limit is raised at start up to this (or the hard limit, when that is lower):
// room for the console's 1,024 connections beside everything else, where the usual soft limit of
// 1,024 would have the console stop accepting before its own cap. A soft limit already higher is
// kept.
constexpr rlim_t kWantedDescriptorLimit = 8192;

// Nothing is logged when it works or when there is nothing to raise; one line when it fails.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        writeLogLine(std::string("descriptor limit not raised: ") + std::strerror(errno));
        return;
    }
    const rlim_t wanted = std::min(kWantedDescriptorLimit, limit.rlim_max);
    if (limit.rlim_cur >= wanted) return;
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        writeLogLine("descriptor limit not raised from " + std::to_string(was) + " to " + std::to_string(wanted) +
                     ": " + std::strerror(errno));
    }
}

asio::awaitable<Json> answerConf(Json conf) { co_return conf; }

// The reader's own words after its position ("syntax error while parsing object - unexpected end
// of input; expected string literal"), or its whole message when they cannot be told apart.
std::string parseErrorReason(const Json::parse_error& e) {
    const std::string what = e.what();
    const auto column = what.find("column ");
    const auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    if (colon == std::string::npos) return what;
    return what.substr(colon + 2);
}

}  // namespace

TextPosition textPosition(std::string_view text, std::size_t byte) {
    // `byte` counts from 1; past the end it points just behind the last byte.
    const std::size_t index = std::min(byte == 0 ? 0 : byte - 1, text.size());
    TextPosition at;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            lineStart = i + 1;
        }
    }
    at.column = index - lineStart + 1;
    return at;
}

ThreadActionHandler mainConfHandler(Json conf) {
    return [conf = std::move(conf)](Json) { return answerConf(conf); };
}

void start(const std::string& confPath) {
    std::string text;
    try {
        text = readWholeFile(confPath);
    } catch (const std::system_error& e) {
        throw ValueError("cannot read " + confPath + ": " + e.code().message());
    }
    Json conf;
    try {
        conf = parseJson(text);
    } catch (const Json::parse_error& e) {
        TextPosition at = textPosition(text, e.byte);
        throw ValueError("invalid JSON format at " + confPath + ":" + std::to_string(at.line) + ":" +
                         std::to_string(at.column) + ": " + parseErrorReason(e));
    } catch (const std::exception& e) {
        throw ValueError("invalid JSON format in " + confPath + ": " + e.what());
    }

    raiseDescriptorLimit();
    auto mainProxy = newMainThreadProxy("main", 0);
    mainProxy->on("conf", mainConfHandler(std::move(conf)));
    spawnDetached(mainProxy->io(), mainProxy->poll());
    mainProxy->createThread("lora", threads::loraMain, 0);
    mainProxy->createThread("worker", threads::workerMain, 0);
    mainProxy->createThread(
        "web",
        [confPath](std::shared_ptr<ThreadProxy> proxy) {
            threads::webMain(std::move(proxy), threads::WebThreadOptions{confPath});
        },
        0);
    mainProxy->run();
    // Nothing stops the main event loop.
    std::abort();
}

}  // namespace tavrin
