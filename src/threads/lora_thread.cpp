#include "threads/lora_thread.h"

#include "utils/log.h"
#include "utils/spawn.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

// What the thread knows so far; lives in `loraMain`, which never returns.
struct LoraState {
    Json conf;
    bool configured = false;
};

asio::awaitable<Json> replyNull(Json) { co_return Json(); }

asio::awaitable<void> loraMainAsync(ThreadProxy& proxy, LoraState* state) {
    Json conf = co_await proxy.ask("main", "conf");
    state->conf = std::move(conf);
    state->configured = true;
}

}  // namespace

void loraMain(std::shared_ptr<ThreadProxy> proxy) {
    writeLogLine("LoRa thread started threadId=" + std::to_string(currentThreadId()));
    LoraState state;
    for (const char* action : {"restart", "reload", "stop", "send"}) proxy->on(action, replyNull);
    spawnDetached(proxy->io(), proxy->poll(std::chrono::milliseconds(3)));
    spawnDetached(proxy->io(), loraMainAsync(*proxy, &state));
    proxy->run();
}
