#!/usr/bin/env bash
# Whole-program figures on this machine: command round trip, start-up time to the first desktop_status
# reply, and the memory (PSS) of the whole process tree with the page idle. Builds a release binary
# first. Runs inside a private desktop (Xvfb + openbox + D-Bus), compositing disabled (no GPU here).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KIVRA_IN_PRIVATE_BUS:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRA_BUILD_TESTS=OFF -DKIVRA_BUILD_BENCH=ON >/dev/null
  ninja -C build-release virk window_bench native_bench
  exec tests/with-desktop.sh "$0" "$@"
fi
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export MSG_KIVRA_GATEWAY_ORIGIN=${MSG_KIVRA_GATEWAY_ORIGIN:-https://127.0.0.1:9}

echo "== round trip (1000 sequential calls each)"
build-release/bench/window_bench roundtrip

echo "== start-up (10 runs)"
for run in $(seq 10); do build-release/bench/window_bench startup; done | awk '{print $NF}' | sort -n | \
  awk '{v[NR]=$1} END {printf "start to first desktop_status reply: median %.1f ms (min %.1f, max %.1f)\n", v[int((NR+1)/2)], v[1], v[NR]}'

echo "== memory with the page idle"
build-release/virk 2>/dev/null &
pid=$!
sleep 8
total=0
for p in $pid $(pgrep -P $pid) $(for c in $(pgrep -P $pid); do pgrep -P "$c"; done); do
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  total=$((total + ${kb:-0}))
done
kill $pid; wait $pid 2>/dev/null || true
echo "PSS of the process tree: $((total / 1024)) MB"
