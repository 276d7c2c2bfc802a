#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# builds the fuzz harnesses with clang and runs each for a bounded time (TAVRIN_FUZZ_SECONDS,
# default 30). Fails when a test or a harness fails. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF >/dev/null
cmake --build build-test
tests=0
(cd build-test && ctest --output-on-failure -j "$(nproc)" "$@") || tests=$?
fuzz=0
bash scripts/run-fuzzers.sh "${TAVRIN_FUZZ_SECONDS:-30}" || fuzz=$?
if [ "$tests" -ne 0 ] || [ "$fuzz" -ne 0 ]; then
    echo "run-tests: tests $([ "$tests" -eq 0 ] && echo passed || echo FAILED), fuzzing $([ "$fuzz" -eq 0 ] && echo passed || echo FAILED)" >&2
    exit 1
fi
