#include "start.h"

#include "threads/lora_thread.h"
#include "threads/web_thread.h"
#include "threads/worker_thread.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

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

// The whole file, or nothing when it cannot be opened or read (a directory included).
std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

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
    std::optional<std::string> text = readWholeFile(confPath);
    if (!text) throw ValueError("cannot read global_conf.json");
    Json conf;
    try {
        conf = parseJson(*text);
    } catch (...) {
        throw ValueError("invalid JSON format");
    }

    raiseDescriptorLimit();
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
