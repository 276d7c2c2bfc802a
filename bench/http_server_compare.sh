#!/bin/bash
# Before/after load test of the HTTP server framework: runs bench/http_server_wrk.sh against two
# builds in turn (A B A B ...), so that both see the same machine, and prints the median
# requests/s of each scenario for each build and their ratio.
#   bench/http_server_compare.sh <build-A> <build-B> [seconds] [rounds]   (defaults: 10, 5)
# Both builds need bin/http_server_bench (release build, see http_server_wrk.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
a=$1
b=$2
seconds=${3:-10}
rounds=${4:-5}
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
for round in $(seq "$rounds"); do
    for side in a b; do
        build=$a
        [ $side = b ] && build=$b
        "$here/http_server_wrk.sh" "$build" "$seconds" | awk -v side=$side '
            /^== / { name = substr($0, 4) }
            /Requests\/sec/ { print name "\t" $2 >> ("'"$log"'/" side) }'
    done
    echo "round $round of $rounds done" >&2
done
python3 - "$log/a" "$log/b" "$a" "$b" <<'PY'
import sys, statistics, collections
def load(path):
    d = collections.OrderedDict()
    for line in open(path):
        name, value = line.rstrip("\n").split("\t")
        d.setdefault(name, []).append(float(value))
    return d
a, b = load(sys.argv[1]), load(sys.argv[2])
print(f"{'scenario':34} {'A median':>10} {'B median':>10} {'B/A':>7}   (A={sys.argv[3]}, B={sys.argv[4]}; requests/s)")
for name in a:
    ma, mb = statistics.median(a[name]), statistics.median(b[name])
    print(f"{name:34} {ma:10.0f} {mb:10.0f} {mb / ma:7.3f}   A {min(a[name]):.0f}-{max(a[name]):.0f}, B {min(b[name]):.0f}-{max(b[name]):.0f}")
PY
