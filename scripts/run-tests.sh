#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; while
# the tests run, builds the fuzz harnesses with clang and runs each for a bounded time
# (TAVRIN_FUZZ_SECONDS, default 30): many tests spend their time waiting for timers and peers,
# which leaves the processors to the fuzzers. Fails when a test or a harness fails. Arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Line tables only (-g1): all a sanitizer report needs, for less compile time and disk than full
# debug information.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build-test

mkdir -p build-fuzz
fuzz_log=build-fuzz/run-fuzzers.log
# A session of its own, so that an interrupted run stops the fuzzers too.
setsid bash scripts/run-fuzzers.sh "${TAVRIN_FUZZ_SECONDS:-30}" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
trap 'kill -- -"$fuzz_pid" 2>/dev/null || true' EXIT

tests=0
# Twice as many tests as processors: most of them spend most of their time waiting for timers,
# peers and the processes they start.
(cd build-test && ctest --output-on-failure -j "$((2 * $(nproc)))" "$@") || tests=$?
fuzz=0
wait "$fuzz_pid" || fuzz=$?
cat "$fuzz_log"
if [ "$tests" -ne 0 ] || [ "$fuzz" -ne 0 ]; then
    echo "run-tests: tests $([ "$tests" -eq 0 ] && echo passed || echo FAILED), fuzzing $([ "$fuzz" -eq 0 ] && echo passed || echo FAILED)" >&2
    exit 1
fi
