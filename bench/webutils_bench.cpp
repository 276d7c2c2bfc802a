// Web utilities: password checks (BLAKE2b), login token issue and verification.
#include "quillutils/blake2.h"
#include "quillutils/chachapoly.h"
#include "web/auth.h"
#include "web/model/account_model.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quillutils;
using namespace tavrin::utils;
using namespace tavrin::web;

namespace {

// The hash alone: what one password check costs in CPU.
void BM_PasswordHash(benchmark::State& state) {
    // The salt is made once, outside the loop, so only hashing and hex encoding are timed.
    Buffer salt = genBlake2bSalt();
    Buffer password = newBuffer("correct horse battery staple");
    for (auto _ : state) {
        std::string h = hex(blake2b(password, salt));
        benchmark::DoNotOptimize(h);
    }
    // One item per iteration, so the items-per-second figure reads as password checks per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordHash);

// A full check against the account table of a SQLite file (select, decode the salt, hash,
// compare).
void BM_CheckAccountPassword(benchmark::State& state) {
    // The process id in the directory name keeps parallel runs from sharing a database file.
    std::string dir = std::filesystem::temp_directory_path() / ("webutils_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // This block closes the connection before remove_all below deletes the directory.
        SqliteConnection db(dir + "/bench.sqlite3");
        // The loop checks the name "admin" with this same text.
        ensureAccountTable(db, "correct horse battery staple");
        // A hundred further rows give the lookup a table with more than one row to search.
        for (int i = 0; i < 100; ++i) createAccount(db, "user" + std::to_string(i), "pw" + std::to_string(i));
        for (auto _ : state) {
            bool ok = checkAccountPassword(db, "admin", "correct horse battery staple");
            benchmark::DoNotOptimize(ok);
        }
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAccountPassword);

void BM_TokenIssue(benchmark::State& state) {
    // The key is made once per run and shared by every iteration.
    Buffer key = genChachapolyKey();
    Json payload{{"username", "operator"}};
    for (auto _ : state) {
        std::string token = encodeAuthToken(key, payload);
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIssue);

void BM_TokenVerify(benchmark::State& state) {
    Buffer key = genChachapolyKey();
    // The token is made once outside the loop, so only decoding is timed.
    std::string token = encodeAuthToken(key, Json{{"username", "operator"}});
    for (auto _ : state) {
        Json payload = decodeAuthToken(key, token);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

// A refused token (altered tag): the cost of turning away a forged login.
void BM_TokenRefuse(benchmark::State& state) {
    Buffer key = genChachapolyKey();
    Buffer bytes = newBufferB64(encodeAuthToken(key, Json{{"username", "operator"}}));
    // Flipping the lowest bit of the last byte keeps the length and the base64 form, so decoding
    // reaches the token check.
    bytes[bytes.len() - 1] ^= 1;
    std::string forged = base64(bytes);
    for (auto _ : state) {
        try {
            // Only InvalidTokenError is caught; any other exception leaves the loop and ends the
            // run.
            decodeAuthToken(key, forged);
        } catch (const InvalidTokenError& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRefuse);

}  // namespace

BENCHMARK_MAIN();
