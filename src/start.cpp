#include "start.h"

#include "threads/lora_thread.h"
#include "threads/web_thread.h"
#include "threads/worker_thread.h"
#include "utils/errors.h"
#include "utils/read_file.h"
#include "utils/spawn.h"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace {

asio::awaitable<Json> answerConf(Json conf) { co_return conf; }

std::string& confPathSetting() {
    static std::string path = "global_conf.json";
    return path;
}

}  // namespace

const std::string& startConfPath() { return confPathSetting(); }

ThreadActionHandler mainConfHandler(Json conf) {
    return [conf = std::move(conf)](Json) { return answerConf(conf); };
}

void start(const std::string& confPath) {
    confPathSetting() = confPath;
    std::string text;
    try {
        text = readWholeFile(confPath);
    } catch (const std::system_error&) {
        throw ValueError("cannot read global_conf.json");
    }
    Json conf;
    try {
        conf = parseJson(text);
    } catch (...) {
        throw ValueError("invalid JSON format");
    }

    auto mainProxy = newMainThreadProxy("main", 0);
    mainProxy->on("conf", mainConfHandler(std::move(conf)));
    spawnDetached(mainProxy->io(), mainProxy->poll());
    mainProxy->createThread("lora", loraMain, 0);
    mainProxy->createThread("worker", workerMain, 0);
    mainProxy->createThread("web", webMain, 0);
    mainProxy->run();
    // Nothing stops the main event loop.
    std::abort();
}
