#!/usr/bin/env bash
# Builds the gateway (Release, tree build/) and runs it on the stand-in concentrator in the working
# folder ./run/, which keeps the account database and the configuration: the first start copies
# examples/global_conf.json to run/global_conf.json, later starts use that copy as it is (the
# console's configuration changes rewrite the copy, never the example). Further arguments go to
# `tavrin start`; a relative configuration path given there is read from ./run/. The stand-in takes
# frames on UDP 127.0.0.1:1680 unless LORAGW_SIM_RX_PORT names another port.
#   TAVRIN_PREBUILT=<executable>   run this gateway as it is: no packages installed, nothing built
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${TAVRIN_PREBUILT:-}" ]; then
  gateway="$(realpath "$TAVRIN_PREBUILT")"
else
  bash scripts/install-deps.sh run
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF >/dev/null
  cmake --build build --target tavrin loragw
  gateway="$PWD/build/bin/tavrin"
fi

mkdir -p run
cd run
if [ ! -e global_conf.json ]; then
  cp ../examples/global_conf.json global_conf.json
  echo "Configuration: run/global_conf.json, copied from examples/global_conf.json (delete it to start again from the example)."
fi
export LORAGW_SIM_RX_PORT="${LORAGW_SIM_RX_PORT:-1680}"

echo
if [ -e tavrin.sqlite3 ]; then
  echo "Log in as admin with its password, kept in run/tavrin.sqlite3 since the first start."
else
  echo "Log in as admin, password ${TAVRIN_INITIAL_PASSWORD:-quolt} (change it after the first login)."
fi
echo "Frames for the stand-in concentrator: UDP 127.0.0.1:$LORAGW_SIM_RX_PORT (see \"The first minutes\" in README.md)."
echo "Ctrl-C stops it."
echo

# The gateway's lines pass through as they come; once its console listens, the address it bound is
# repeated as a link where it is easy to find, and cat passes the rest on. The filter ignores
# Ctrl-C and ends with the gateway.
console_link() {
  local address=${1#Listening } host port
  host=${address%:*}
  port=${address##*:}
  case "$host" in
    0.0.0.0) host=127.0.0.1 ;;
    ::) host="[::1]" ;;
    \[*) ;;
    *:*) host="[$host]" ;;
  esac
  printf '\nThe console: http://%s:%s/ui  (Ctrl-C stops the gateway)\n\n' "$host" "$port"
}
exec "$gateway" start "$@" > >(
  trap '' INT
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in "Listening "*) console_link "$line"; break ;; esac
  done
  exec cat)
