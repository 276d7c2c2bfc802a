#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (tree build-fuzz/) and runs every one of
# them at the same time, each for a bounded time on a copy of its seed corpus. Fails when a
# harness finds a crash, a hang, a leak or a sanitizer report; the input that caused it is kept in
# build-fuzz/runs/<name>/artifacts/ and the harness's output in build-fuzz/runs/<name>/log.
#   bash scripts/run-fuzzers.sh [seconds-per-harness] [harness-name...]    (default: 30, all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz

runs=build-fuzz/runs
names=()
if [ $# -gt 0 ]; then
    names=("$@")
else
    for source in fuzz/*_fuzz.cpp; do names+=("$(basename "$source" .cpp)"); done
fi
pids=()
for name in "${names[@]}"; do
    corpus=${name%_fuzz}
    rm -rf "${runs:?}/$name"
    mkdir -p "$runs/$name/corpus" "$runs/$name/artifacts"
    # New inputs go to the run's own folder; the committed seeds are only read.
    "build-fuzz/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$runs/$name/artifacts/" "$runs/$name/corpus" "fuzz/corpus/$corpus" \
        >"$runs/$name/log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!names[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz $name: no finding ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$name/log" | grep -o '[0-9]*$') inputs in ${seconds} s)"
    else
        echo "fuzz $name: FAILED (log $runs/$name/log, input in $runs/$name/artifacts/)" >&2
        grep -v '^INFO\|^#' "$runs/$name/log" | tail -40 >&2
        status=1
    fi
done
exit $status
