#include "threads/worker_thread.h"

#include "utils/co_spawn.h"
#include "utils/log.h"
#include "worker/worker_requests.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

using tavrin::threadproxy::DropReport;
using tavrin::threadproxy::MessageUndeliveredError;
using tavrin::threadproxy::newMessage;
using tavrin::threadproxy::RequestRefusedError;
using tavrin::threadproxy::ResponseError;
using tavrin::threadproxy::ThreadMessage;
using tavrin::threadproxy::ThreadMessageKind;
using tavrin::threadproxy::ThreadProxy;
using tavrin::utils::CatchableError;
using tavrin::utils::currentThreadId;
using tavrin::utils::Json;
using tavrin::utils::reportEscapedError;
using tavrin::utils::spawnDetached;
using tavrin::utils::ValueError;
using tavrin::utils::writeLogLine;
using tavrin::worker::Forwarding;
using tavrin::worker::newWorkerContext;
using tavrin::worker::reload;
using tavrin::worker::ReportFeed;
using tavrin::worker::Transmit;
using tavrin::worker::TransmitRefusedError;
using tavrin::worker::workerAddSessionHandler;
using tavrin::worker::WorkerContextRef;
using tavrin::worker::workerDeleteSessionHandler;
using tavrin::worker::workerListForwardsHandler;
using tavrin::worker::workerListSessionHandler;
using tavrin::worker::workerSendpktHandler;

namespace tavrin::threads {

namespace {

// The packet goes as JSON made before the ask, so the caller's packet need not outlive it.
asio::awaitable<Json> askLoraToSend(ThreadProxy* proxy, Json packet) {
    Json reply;
    std::optional<std::string> failed;
    try {
        reply = co_await proxy->ask("lora", "send", std::move(packet));
    } catch (const ResponseError& e) {
        failed = e.remoteMessage;  // the LoRa thread could not read the packet
    }
    if (failed) throw TransmitRefusedError(*failed);
    co_return reply;
}

// An action that needs a running worker, asked while it is down.
TAVRIN_ERROR_KIND(WorkerNotStartedError, CatchableError);

// The reason the worker is down ("" while it runs), shared by the handlers of one worker thread.
using DownReason = std::shared_ptr<std::string>;

// The running worker's context; fails with the reason while the worker is down.
WorkerContextRef runningContext(const WorkerThread* worker, const DownReason& downReason) {
    if (!worker->context) throw WorkerNotStartedError("worker not started: " + *downReason);
    return worker->context;
}

// A downlink that is not sent is answered with the reason and written as one line, "downlink not
// sent: <reason>" (a frame the LoRa thread refused has its own line there); being answered and
// logged, it is not reported again as an unhandled error.
asio::awaitable<Json> sendpktAction(WorkerThread* worker, DownReason downReason, Json data) {
    std::string refused;
    try {
        co_return co_await workerSendpktHandler(runningContext(worker, downReason), std::move(data));
    } catch (const TransmitRefusedError& e) {
        refused = e.what();
    } catch (const std::exception& e) {
        refused = e.what();
        writeLogLine("downlink not sent: " + refused);
    }
    throw RequestRefusedError(refused);
}
asio::awaitable<Json> listForwardsAction(WorkerThread* worker, DownReason downReason) {
    co_return workerListForwardsHandler(*runningContext(worker, downReason));
}
asio::awaitable<Json> listSessionAction(WorkerThread* worker, DownReason downReason) {
    co_return workerListSessionHandler(*runningContext(worker, downReason));
}
asio::awaitable<Json> addSessionAction(WorkerThread* worker, DownReason downReason, Json data) {
    co_return workerAddSessionHandler(*runningContext(worker, downReason), data);
}
// A devAddr that is not one is answered with the reason and deletes nothing; being answered, it is
// not reported as an unhandled error.
asio::awaitable<Json> deleteSessionAction(WorkerThread* worker, DownReason downReason, Json data) {
    const WorkerContextRef context = runningContext(worker, downReason);
    std::string refused;
    try {
        co_return workerDeleteSessionHandler(*context, data);
    } catch (const ValueError& e) {
        refused = e.what();
    }
    throw RequestRefusedError(refused);
}

// The thread whose feed takes the reports.
constexpr const char* kFeedThreadName = "web";

// A report to the web thread's feed. One that cannot be delivered is reported as a failed send in
// the frame's handler would be, and the other reports go on.
void pushToWeb(WorkerThread& worker, Json report) {
    ThreadMessage message = newMessage(worker.proxy, ThreadMessageKind::EMIT, "newpkt", std::move(report), 0);
    if (!worker.proxy.cachedChannel(kFeedThreadName)->tryWrite(std::move(message))) {
        auto error = MessageUndeliveredError("newpkt", worker.proxy.name(), std::move(message.json));
        reportEscapedError(std::make_exception_ptr(std::move(error)));
    }
}

// One more HTTP forward dropped at a full waiting list, counted in its destination's report.
void countQueueFull(WorkerThread& worker, const std::string& what) {
    auto& reports = worker.queueFullDrops;
    auto found = reports.find(what);
    if (found == reports.end()) {
        if (reports.size() >= WorkerThread::kQueueFullReports) {
            std::erase_if(reports, [](const auto& entry) { return entry.second->idle(); });
        }
        found = reports.emplace(what, std::make_unique<DropReport>(worker.proxy.executor(), what)).first;
    }
    found->second->drop();
}

// The worker's forwarding on the worker thread's event loop: the burst ends when no message waits
// for the thread, and the reports go to the web thread, which counts them in flight.
std::unique_ptr<Forwarding> newForwarding(WorkerThread& worker) {
    ThreadProxy& p = worker.proxy;
    WorkerThread* w = &worker;
    ReportFeed feed{
        .known = [&p] { return p.cachedChannel(kFeedThreadName) != nullptr; },
        .atLimit = [&p] { return p.cachedChannel(kFeedThreadName)->atLimit(); },
        .drop = [w] { w->feedDrops.drop(); },
        .push = [w](Json report) { pushToWeb(*w, std::move(report)); },
    };
    return std::make_unique<Forwarding>(
        p.executor(), [&p] { return p.sysChannel()->pending() || p.msgChannel()->pending(); }, std::move(feed),
        [w](const std::string& what) { countQueueFull(*w, what); });
}

// Builds the context, its destinations and the forwarding from the configuration and registers
// "newpkt". Nothing of the worker changes when it fails.
void startWorker(WorkerThread& worker, const Json& conf) {
    WorkerContextRef context = newWorkerContext(loraTransmit(worker.proxy), conf);
    reload(*context, conf);
    worker.context = std::move(context);
    if (!worker.forwarding) worker.forwarding = newForwarding(worker);
    WorkerThread* w = &worker;
    worker.proxy.onPrompt("newpkt", [w](Json d) { return workerNewpktHandler(w, std::move(d)); });
}

// "reload" of a worker that runs re-applies "gateway_conf"; one that could not start is started
// with the configuration it is given (every section read again), as at the thread's start.
asio::awaitable<Json> reloadOrStart(WorkerThread* worker, DownReason downReason, Json data) {
    if (worker->context) {
        co_await workerReloadHandler(worker, std::move(data));
        co_return Json();
    }
    try {
        startWorker(*worker, data);
    } catch (const std::exception& e) {
        *downReason = e.what();
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
        throw;
    }
    downReason->clear();
    co_return Json();
}

}  // namespace

Transmit loraTransmit(ThreadProxy& proxy) {
    return [proxy = &proxy](Json packet) { return askLoraToSend(proxy, std::move(packet)); };
}

asio::awaitable<Json> workerReloadHandler(WorkerThread* worker, Json data) {
    reload(*worker->context, data);
    co_return Json();
}

WorkerThread::WorkerThread(ThreadProxy& p) : proxy(p), feedDrops(p.executor(), "feed items dropped: web busy") {}

namespace {

// Waits for the look-up of the feed's channel (the proxy makes one for all the frames that wait,
// and lets them go on in the order they came). The frame that starts it answers for the reports
// that waited, before any other frame goes on: they go out once the channel is known, or are
// dropped when it cannot be found, and then every frame that waited fails with that error. The
// next frame looks it up anew.
asio::awaitable<void> awaitFeed(WorkerThread* worker) {
    const bool starts = !worker->proxy.lookingUp(kFeedThreadName);
    try {
        co_await worker->proxy.getChannel(kFeedThreadName);
    } catch (...) {
        if (starts) worker->forwarding->dropWaitingReports();
        throw;
    }
    if (starts) worker->forwarding->feedKnown();
}

// The rest of a frame that has to wait: the look-up of the feed's channel, or a socket that holds
// the datagrams' line.
asio::awaitable<Json> finishFrame(WorkerThread* worker) {
    if (worker->proxy.cachedChannel(kFeedThreadName) == nullptr) co_await awaitFeed(worker);
    co_await worker->forwarding->room();
    co_return Json();
}

}  // namespace

std::variant<Json, asio::awaitable<Json>> workerNewpktHandler(WorkerThread* worker, Json data) {
    worker->forwarding->handleFrame(worker->context, data);
    const bool feedKnown = worker->proxy.cachedChannel(kFeedThreadName) != nullptr;
    if (!feedKnown || worker->forwarding->held()) return finishFrame(worker);
    return Json();
}

asio::awaitable<void> workerMainAsync(WorkerThread& worker) {
    ThreadProxy& proxy = worker.proxy;
    writeLogLine("Worker thread started threadId=" + std::to_string(currentThreadId()));
    Json conf;
    try {
        conf = co_await proxy.ask("main", "conf");
    } catch (const std::exception& e) {
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
        co_return;
    }

    // The console's actions are served whether or not the start succeeds: while the worker is
    // down they fail with the reason, and a "reload" with a usable configuration starts it.
    WorkerThread* w = &worker;
    auto downReason = std::make_shared<std::string>("starting");
    proxy.on("reload", [w, downReason](Json d) { return reloadOrStart(w, downReason, std::move(d)); });
    proxy.on("sendpkt", [w, downReason](Json d) { return sendpktAction(w, downReason, std::move(d)); });
    proxy.on("listForwards", [w, downReason](Json) { return listForwardsAction(w, downReason); });
    proxy.on("listSession", [w, downReason](Json) { return listSessionAction(w, downReason); });
    proxy.on("addSession", [w, downReason](Json d) { return addSessionAction(w, downReason, std::move(d)); });
    proxy.on("deleteSession", [w, downReason](Json d) { return deleteSessionAction(w, downReason, std::move(d)); });
    try {
        startWorker(worker, conf);
        downReason->clear();
    } catch (const std::exception& e) {
        // The other threads go on; the console can be used to mend the configuration.
        *downReason = e.what();
        writeLogLine(std::string("ERROR: worker not started: ") + e.what());
    }
}

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
    WorkerThread worker(*proxy);
    // Frames queued for the worker or being handled by it; the LoRa thread drops received frames
    // while this many are in flight (a join request holds its place while it waits for its answers).
    constexpr std::size_t kFramesInFlight = 2048;
    proxy->countInFlight("newpkt", kFramesInFlight);
    spawnDetached(proxy->io(), proxy->poll());
    spawnDetached(proxy->io(), workerMainAsync(worker));
    proxy->run();
    // Only after a shutdown (tests): the client pool goes before the proxy's event loop.
    worker.forwarding.reset();
}

}  // namespace tavrin::threads
