#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway needs.
#   bash scripts/install-deps.sh run    what building and running the gateway need
#   bash scripts/install-deps.sh        that, and the test toolchain: GoogleTest, Google Benchmark,
#                                       clang for the fuzzers, LLVM's linker (lld, quicker links of
#                                       the sanitizer builds), Chromium and Node.js for the browser
#                                       tests, wrk, and the npm packages of the tests
set -euo pipefail
case "${1:-all}" in
  run) with_tests=0 ;;
  all) with_tests=1 ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

packages=(
  g++ cmake ninja-build
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev
  ca-certificates libjemalloc2
)
if [ "$with_tests" -eq 1 ]; then
  packages+=(
    pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3 coreutils wrk
    chromium clang libclang-rt-14-dev
    lld
  )
  # Node.js with npm, unless one is there already (a Node.js build that bundles npm conflicts with
  # Debian's npm package).
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$with_tests" -eq 1 ] || exit 0

# npm packages exactly as locked, installed again only when the lock file changed. No package may
# download anything of its own (puppeteer-core drives the Chromium above).
npm_install_locked() {
  local folder="$1"
  local lock_sum
  lock_sum="$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$folder/node_modules/.installed-lock" 2>/dev/null)" != "$lock_sum" ]; then
    (cd "$folder" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$folder/node_modules/.installed-lock"
  fi
}
root="$(cd "$(dirname "$0")/.." && pwd)"
# lora-packet builds and reads LoRaWAN frames for the join process tests.
npm_install_locked "$root/tests/process/lorapacket"
# The browser tests.
npm_install_locked "$root/tests/browser"
