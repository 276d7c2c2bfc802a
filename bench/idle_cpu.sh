#!/usr/bin/env bash
# CPU use of the whole gateway process while idle: starts it on the stand-in concentrator with the
# example configuration in a temporary folder, waits for it to settle, then reads utime+stime of
# /proc/<pid>/stat before and after a measuring window (10 s unless given).
#
#   bash bench/idle_cpu.sh [seconds]        (expects build-rel/bin/tavrin; TAVRIN_BIN overrides)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${TAVRIN_BIN:-$here/build-rel/bin/tavrin}"
window="${1:-10}"
settle="${SETTLE_SECONDS:-2}"
[ -x "$bin" ] || { echo "no executable at $bin (build build-rel first)" >&2; exit 1; }

work="$(mktemp -d)"
cp "$here/examples/global_conf.json" "$work/global_conf.json"
cleanup() {
    if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec "$bin" start -c "$work/global_conf.json" >"$work/out.log" 2>"$work/err.log") &
pid=$!
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "gateway exited early:" >&2; cat "$work/err.log" >&2; exit 1; }

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }   # utime + stime, in clock ticks
hz="$(getconf CLK_TCK)"
before="$(ticks "$pid")"
sleep "$window"
after="$(ticks "$pid")"
threads="$(ls "/proc/$pid/task" | wc -l)"

awk -v b="$before" -v a="$after" -v hz="$hz" -v w="$window" -v t="$threads" 'BEGIN {
    cpu = (a - b) / hz
    printf "idle CPU over %d s: %.3f s of CPU time = %.2f%% of one core (%d threads)\n", w, cpu, 100 * cpu / w, t
}'
