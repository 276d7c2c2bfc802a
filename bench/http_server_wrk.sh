#!/bin/bash
# Load test of the HTTP server framework: starts bench/http_server_bench (release build) and runs
# wrk with 64 keep-alive connections against a small JSON reply, a JSON API POST and the 404 root.
#   bench/http_server_wrk.sh [build-dir] [seconds]      (defaults: build-rel, 10)
# Needs wrk (Debian package "wrk"). Build first:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF && cmake --build build-rel -j 3
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-rel}
seconds=${2:-10}
port=${BENCH_PORT:-18080}
bin=$build/bin/http_server_bench
[ -x "$bin" ] || { echo "missing $bin: build the release tree first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed (apt-get install wrk)" >&2; exit 1; }

# The server gets one core, wrk (2 threads) others.
taskset -c 0 "$bin" "$port" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT INT TERM
i=0
while ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "server did not start" >&2; exit 1; }
    sleep 0.05
done

script=$(mktemp)
cat >"$script" <<'LUA'
wrk.method = "POST"
wrk.body = '{"path":"ping","pin":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

run() {
    echo "== $1"
    shift
    taskset -c 1-2 wrk -t 2 -c 64 -d "${seconds}s" --latency "$@" | grep -E "Requests/sec|99%|Non-2xx|Socket errors|requests in"
}
run "GET /json (small JSON reply)" "http://127.0.0.1:$port/json"
run "POST /rpc (JSON API route)" -s "$script" "http://127.0.0.1:$port/rpc"
run "GET / (404 root)" "http://127.0.0.1:$port/"
rm -f "$script"
