#include "threads/worker_thread.h"

#include "utils/log.h"
#include "utils/spawn.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

// What the thread knows so far; lives in `workerMain`, which never returns.
struct WorkerState {
    Json conf;
    bool configured = false;
};

asio::awaitable<Json> replyNull(Json) { co_return Json(); }

asio::awaitable<void> workerMainAsync(ThreadProxy& proxy, WorkerState* state) {
    writeLogLine("Worker thread started threadId=" + std::to_string(currentThreadId()));
    Json conf = co_await proxy.ask("main", "conf");
    state->conf = std::move(conf);
    state->configured = true;
    for (const char* action : {"reload", "sendpkt", "newpkt", "listForwards", "listSession", "addSession",
                               "deleteSession"}) {
        proxy.on(action, replyNull);
    }
}

}  // namespace

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
    WorkerState state;
    spawnDetached(proxy->io(), proxy->poll(std::chrono::milliseconds(3)));
    spawnDetached(proxy->io(), workerMainAsync(*proxy, &state));
    proxy->run();
}
