// Message bus between real threads: `ask` round trips and one-way `send` throughput.
//
// "main" runs on a thread of its own, "peer" is a created thread with an echo and a counting
// handler, and the asking side is a created thread's proxy driven by the benchmark's thread.
// Every thread's receive loop is set up as the gateway's worker and LoRa threads set up theirs:
// an idle receiver sleeps until a write wakes it.
#include "threadproxy/thread_proxy.h"
#include "utils/co_spawn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;

namespace asio = boost::asio;

namespace {

std::atomic<long> counted{0};

asio::awaitable<Json> echo(Json data) { co_return data; }
asio::awaitable<Json> countIt(Json) {
    counted.fetch_add(1, std::memory_order_relaxed);
    co_return Json();
}

class Rig {
public:
    Rig() : main_(newMainThreadProxy("main", 0)) {
        spawnDetached(main_->io(), main_->poll());
        main_->createThread("peer", [](std::shared_ptr<ThreadProxy> p) {
            p->on("echo", echo);
            p->on("count", countIt);
            spawnDetached(p->io(), p->poll());
            p->run();
        });
        asker_ = newThreadProxy(main_->createToken("asker", 0));
        spawnDetached(asker_->io(), asker_->poll());
        runner_ = std::thread([m = main_.get()] { m->run(); });
        // One look-up, so that every measured message goes straight to the peer.
        bool done = false;
        spawnDetached(asker_->io(), lookUp(*asker_, &peer_, &done));
        drive([&] { return done; });
    }
    ~Rig() {
        asker_.reset();
        main_->shutdown();
        runner_.join();
        main_->stopThreads();
    }

    ThreadProxy& asker() { return *asker_; }
    ThreadChannel* peer() const { return peer_; }

    // Runs the asker's event loop on this thread until `done` holds.
    template <class Done>
    void drive(Done done) {
        auto& io = asker_->io();
        while (!done()) {
            if (io.stopped()) io.restart();
            io.run_one_for(1ms);
        }
    }

private:
    static asio::awaitable<void> lookUp(ThreadProxy& p, ThreadChannel** out, bool* done) {
        *out = co_await p.getChannel("peer");
        *done = true;
    }
    std::shared_ptr<MainThreadProxy> main_;
    std::shared_ptr<ThreadProxy> asker_;
    std::thread runner_;
    ThreadChannel* peer_ = nullptr;
};

asio::awaitable<void> askOnce(ThreadProxy& p, ThreadChannel* peer, Json data, bool* done) {
    Json reply = co_await p.ask(peer, "echo", std::move(data));
    benchmark::DoNotOptimize(reply);
    *done = true;
}

asio::awaitable<void> askMany(ThreadProxy& p, ThreadChannel* peer, int* left) {
    Json request = {{"n", *left}};
    Json reply = co_await p.ask(peer, "echo", std::move(request));
    benchmark::DoNotOptimize(reply);
    --*left;
}

asio::awaitable<void> sendBatch(ThreadProxy& p, ThreadChannel* peer, int count, Json data, bool* done) {
    for (int i = 0; i < count; ++i) co_await p.send(peer, "count", data);
    *done = true;
}

void addLatencyCounters(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One request at a time: the full round trip, including the receivers' idle passes.
void BM_AskRoundTrip(benchmark::State& state) {
    Rig rig;
    Json data = {{"freq_hz", 923200000}, {"payload", "40F17DBE4900020001954378762B11FF0D"}};
    std::vector<double> micros;
    for (auto _ : state) {
        bool done = false;
        auto begin = std::chrono::steady_clock::now();
        spawnDetached(rig.asker().io(), askOnce(rig.asker(), rig.peer(), data, &done));
        rig.drive([&] { return done; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetItemsProcessed(state.iterations());
    addLatencyCounters(state, micros);
}
BENCHMARK(BM_AskRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

// Many requests in flight at once: throughput of request/reply pairs.
void BM_AskPipelined(benchmark::State& state) {
    Rig rig;
    const int inFlight = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int left = inFlight;
        for (int i = 0; i < inFlight; ++i) spawnDetached(rig.asker().io(), askMany(rig.asker(), rig.peer(), &left));
        rig.drive([&] { return left == 0; });
    }
    state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_AskPipelined)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One-way messages: a batch is written, then the time until the peer has handled all of them.
void BM_SendThroughput(benchmark::State& state) {
    Rig rig;
    const int batch = static_cast<int>(state.range(0));
    Json data = {{"freq_hz", 923200000}, {"rssi", -57}, {"snr", 7.5}, {"payload", "40F17DBE4900020001954378762B11FF0D"}};
    std::vector<double> micros;
    for (auto _ : state) {
        long target = counted.load() + batch;
        bool done = false;
        auto begin = std::chrono::steady_clock::now();
        spawnDetached(rig.asker().io(), sendBatch(rig.asker(), rig.peer(), batch, data, &done));
        rig.drive([&] { return done; });
        while (counted.load() < target) std::this_thread::yield();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() /
                         batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    addLatencyCounters(state, micros);  // per message, median over batches
}
BENCHMARK(BM_SendThroughput)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
