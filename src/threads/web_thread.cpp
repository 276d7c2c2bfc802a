#include "threads/web_thread.h"

#include "utils/log.h"
#include "utils/spawn.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

// What the thread knows so far; lives in `webMain`, which never returns.
struct WebState {
    Json conf;
    bool configured = false;
};

asio::awaitable<Json> replyNull(Json) { co_return Json(); }

asio::awaitable<void> webMainAsync(ThreadProxy& proxy, WebState* state) {
    writeLogLine("Web thread started threadId=" + std::to_string(currentThreadId()));
    Json conf = co_await proxy.ask("main", "conf");
    state->conf = std::move(conf);
    state->configured = true;
    proxy.on("newpkt", replyNull);
}

}  // namespace

void webMain(std::shared_ptr<ThreadProxy> proxy) {
    WebState state;
    spawnDetached(proxy->io(), proxy->poll(std::chrono::milliseconds(3)));
    spawnDetached(proxy->io(), webMainAsync(*proxy, &state));
    proxy->run();
}
