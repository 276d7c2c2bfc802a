#!/usr/bin/env bash
# Builds the gateway and runs it on the stand-in concentrator with the example configuration.
# The account database is kept in ./run/ (created on first start).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF >/dev/null
cmake --build build --target tavrin loragw
mkdir -p run
cd run
exec ../build/bin/tavrin start -c ../examples/global_conf.json "$@"
