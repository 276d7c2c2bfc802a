#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway needs to build, run and be tested.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates python3 coreutils wrk
  libfaketime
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

# The join process tests build and read LoRaWAN frames with the npm package lora-packet, pinned by
# tests/process/lorapacket/package-lock.json.
frames="$(dirname "$0")/../tests/process/lorapacket"
if ! cmp -s "$frames/package-lock.json" "$frames/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$frames" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
