#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway needs to build, run and be tested, and the npm
# packages of the browser tests.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates python3 coreutils wrk
  chromium
)
# Node.js for the browser tests: any packaged version from 18 on (an installed one is kept).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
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

if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The browser tests' npm packages, exactly as locked (puppeteer-core drives the Chromium above and
# downloads no browser of its own). Installed again only when the lock file changed.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
lock_sum="$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$browser_tests/node_modules/.installed-lock" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$browser_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$browser_tests/node_modules/.installed-lock"
fi
