#!/usr/bin/env bash
# Builds the gateway (Release, tree build/) and runs it on the stand-in concentrator in the working
# folder ./run/, which keeps the account database and the configuration: the first start copies
# examples/global_conf.json to run/global_conf.json, later starts use that copy as it is (the
# console's configuration changes rewrite the copy, never the example). Further arguments go to
# `tavrin start`; a relative configuration path given there is read from ./run/.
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
[ -e global_conf.json ] || cp ../examples/global_conf.json global_conf.json

# The configuration the gateway reads: the -c / --confPath value among the arguments, as
# `tavrin start` takes it (a long name shortened to a prefix, "=" or ":" or the next word for the
# value, "+=" appending, "^=" prepending; the last one wins), else global_conf.json.
conf=global_conf.json
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  word=${args[i]}
  [ "$word" = "--" ] && break
  case "$word" in
    --?*) name=${word#--} ;;
    -c[=:]* | -c[+\&^]*[=:]*) name=c${word#-c} ;;
    -c?*) conf=${word#-c}; continue ;;
    -c) name=c ;;
    *) continue ;;
  esac
  key=${name%%[=:]*}
  op=""
  value_follows=0
  if [ "$key" = "$name" ]; then
    value=${args[i + 1]:-}
    value_follows=1
  else
    value=${name#"$key"?}
    op=${key##*[!+&^]}
    key=${key%"$op"}
  fi
  if [ "$key" != c ]; then
    key="${key:0:1}$(printf '%s' "${key:1}" | tr -d '_-' | tr '[:upper:]' '[:lower:]')"
    [[ -n "$key" && confpath == "$key"* ]] || continue
  fi
  i=$((i + value_follows))
  case "$op" in
    [+\&]*) conf+=$value ;;
    ^*) conf=$value$conf ;;
    *) conf=$value ;;
  esac
done

# The console's address from "gateway_conf" of that file, with the gateway's defaults.
setting() {
  # The file without its // and /* */ comments (texts kept as they are), one line per member.
  awk '{
    out = ""
    for (i = 1; i <= length($0); i++) {
      c = substr($0, i, 1); two = substr($0, i, 2)
      if (block) { if (two == "*/") { block = 0; i++ }; continue }
      if (text) {
        out = out c
        if (c == "\\") { out = out substr($0, i + 1, 1); i++ } else if (c == "\"") text = 0
        continue
      }
      if (two == "//") break
      if (two == "/*") { block = 1; i++; continue }
      if (c == "\"") text = 1
      out = out c
    }
    print out
  }' "$conf" | tr ',{}' '\n\n\n' | sed -n "s/^[[:space:]]*\"$1\"[[:space:]]*:[[:space:]]*\"\{0,1\}\([^\"[:space:]]*\)\"\{0,1\}[[:space:]]*$/\1/p" | tail -n 1
}
# A file that cannot be read: the gateway says so and ends.
[ -f "$conf" ] && [ -r "$conf" ] || exec "$gateway" start "$@"
listen=$(setting listen)
port=$(setting port)
case "${listen:=127.0.0.1}" in
  0.0.0.0) host=127.0.0.1 ;;
  ::) host="[::1]" ;;
  *:*) host="[$listen]" ;;
  *) host=$listen ;;
esac

password=${TAVRIN_INITIAL_PASSWORD:-quolt}
echo
echo "The console: http://$host:${port:-9992}/ui"
if [ -e tavrin.sqlite3 ]; then
  echo "Log in as admin with its password, kept in run/tavrin.sqlite3 since the first start ($password unless changed)."
else
  echo "Log in as admin, password $password (change it after the first login)."
fi
if [ "$conf" = global_conf.json ]; then
  echo "Configuration: run/global_conf.json (delete it to start again from examples/global_conf.json)."
fi
echo "Ctrl-C stops it."
echo
# Without a -c among the arguments the gateway reads global_conf.json of its working folder.
exec "$gateway" start "$@"
