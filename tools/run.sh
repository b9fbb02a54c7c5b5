#!/usr/bin/env bash
# Builds the program and starts it (installs what it needs first).
#
# With no gateway configured (MSG_KIVRA_GATEWAY_ORIGIN unset and no "gateway-origin" file) the program
# runs against the development gateway: an in-memory messaging service on 127.0.0.1 with its own
# throw-away certificate authority and demo data, built and started here, and stopped when the program
# ends. The program then keeps its data for this run only, in a temporary folder. The script prints how
# to start a second program beside it for the other demo account.
# With a gateway configured, only the program is started, against that gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRA_BUILD_TESTS=OFF >/dev/null

origin_file="${XDG_CONFIG_HOME:-$HOME/.config}/ru.tovin.messenger.virk/gateway-origin"
if [ -n "${MSG_KIVRA_GATEWAY_ORIGIN+set}" ] || [ -e "$origin_file" ]; then
  ninja -C build-release virk
  exec ./build-release/virk
fi

ninja -C build-release virk dev_gateway

work=$(mktemp -d)  # private (0700): the gateway's certificate, its output, the program's data
gateway_pid=""
tail_pid=""
cleanup() {
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

./build-release/dev_gateway --ca-file "$work/gateway-ca.pem" >"$work/gateway.log" 2>&1 &
gateway_pid=$!

# The gateway prints its origin alone on its first line once it serves.
origin=""
for _ in $(seq 300); do
  if [ "$(wc -l <"$work/gateway.log")" -ge 1 ]; then
    origin=$(head -n 1 "$work/gateway.log")
    break
  fi
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [[ "$origin" =~ ^https://127\.0\.0\.1:[0-9]+$ ]]; then
  echo "run.sh: the development gateway did not start:" >&2
  cat "$work/gateway.log" >&2
  exit 1
fi

# It prints its accounts right after the origin.
for _ in $(seq 50); do
  grep -q '^confirmation code' "$work/gateway.log" && break
  sleep 0.1
done
second=$(grep '^account: ' "$work/gateway.log" | sed -n '2s/^account: //p')

# Its output (accounts, confirmation codes, reset links, requests) follows on the terminal.
tail -n +1 -f --pid="$gateway_pid" "$work/gateway.log" &
tail_pid=$!

mkdir -m 700 "$work/data" "$work/second"
# The program's data goes to the temporary folder through XDG_DATA_HOME. That folder is also where the
# desktop looks first for the user's own applications, file types and default-application choices
# (applications/, mime/): the user's real one stays searched after it, as a data folder of the system's,
# so "Open" on a saved file still finds the viewer the user set up.
user_data="${XDG_DATA_HOME:-$HOME/.local/share}"
data_dirs="$user_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
cat <<EOF
run.sh: a second window for the other account ($second): in another terminal, while this one runs,
  MSG_KIVRA_GATEWAY_ORIGIN=$origin MSG_KIVRA_GATEWAY_CA_FILE=$work/gateway-ca.pem XDG_DATA_HOME=$work/second XDG_DATA_DIRS=$data_dirs $PWD/build-release/virk
EOF
export MSG_KIVRA_GATEWAY_ORIGIN="$origin"
export MSG_KIVRA_GATEWAY_CA_FILE="$work/gateway-ca.pem"
export XDG_DATA_HOME="$work/data"
export XDG_DATA_DIRS="$data_dirs"
status=0
./build-release/virk || status=$?
exit "$status"
