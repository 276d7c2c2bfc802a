#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway needs to build, run and be tested, and the npm
# packages of the tests that use Node.js.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates python3 coreutils wrk
  libfaketime chromium clang libclang-rt-14-dev
)
# Node.js with npm, unless one is there already (a Node.js build that bundles npm conflicts with
# Debian's npm package).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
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
