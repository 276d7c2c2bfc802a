#include "start.h"

#include "config/config_file.h"
#include "threads/lora_thread.h"
#include "threads/web_thread.h"
#include "threads/worker_thread.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/log.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

using tavrin::threadproxy::ThreadActionHandler;
using tavrin::threadproxy::ThreadProxy;
using tavrin::threadproxy::newMainThreadProxy;
using tavrin::utils::Json;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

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

}  // namespace

ThreadActionHandler mainConfHandler(Json conf) {
    return [conf = std::move(conf)](Json) { return answerConf(conf); };
}

void start(const std::string& confPath) {
    Json conf = config::readConfigFile(confPath);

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
