#!/usr/bin/env bash
# Whole-program figures on this machine: command round trip, start-up time to the page ready and to the
# first desktop_status reply beside a bare GTK + WebKitGTK host and to the signed-in screen of a restored
# session against the development gateway (bench/startup.py), realtime latency and
# burst rate into the page, the conversation pane (opening a chat, scrolling back, a burst of new
# messages), the program's memory around one and four large JSON replies and around 25 MiB attachments
# (fetched to the page, saved), and the memory (PSS) of the whole process tree with the page idle beside
# the same bare host (bench/idle_memory.py).
# Builds a release binary first. Runs inside a private desktop (Xvfb + openbox + D-Bus), in the rendering
# mode the program chooses (without GL where the machine renders only in software, as here).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KIVRA_IN_PRIVATE_BUS:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRA_BUILD_TESTS=OFF -DKIVRA_BUILD_BENCH=ON >/dev/null
  ninja -C build-release virk window_bench native_bench voice_capture_bench bare_host dev_gateway
  exec tests/with-desktop.sh "$0" "$@"
fi
export NO_AT_BRIDGE=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export MSG_KIVRA_GATEWAY_ORIGIN=${MSG_KIVRA_GATEWAY_ORIGIN:-https://127.0.0.1:9}

echo "== round trip (1000 sequential calls each)"
build-release/bench/window_bench roundtrip

echo "== start-up beside a bare host"
/usr/bin/python3 bench/startup.py build-release/virk build-release/bench/bare_host "${KIVRA_STARTUP_RUNS:-10}"

echo "== start-up with a restored session (development gateway, private keyring)"
tests/with-keyring.sh /usr/bin/python3 bench/startup.py --restored build-release/dev_gateway build-release/bench/window_bench \
  "${KIVRA_STARTUP_RUNS:-10}" build-release/virk

# Median of each key over the runs' "summary key=value ..." lines, one line of "key=median".
summary_medians() {
  grep '^summary ' | awk '{for (i = 2; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = v[kv[1]] " " kv[2]; if (!(kv[1] in seen)) {seen[kv[1]] = 1; keys[++n] = kv[1]}}}
    END {for (k = 1; k <= n; k++) {c = split(v[keys[k]], a, " "); for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (a[j] + 0 < a[i] + 0) {t = a[i]; a[i] = a[j]; a[j] = t}
         printf "%s=%s ", keys[k], a[int((c + 1) / 2)]} print ""}'
}

echo "== realtime latency, socket to the page's channel callback (5 runs of 400 frames; load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 5); do build-release/bench/window_bench realtime-latency; done 2>&1 | tee "$work/latency.txt" | grep -v '^summary '
echo "medians over the runs (ms): $(summary_medians < "$work/latency.txt")"

echo "== realtime burst, 100000 small events (3 runs; load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 3); do build-release/bench/window_bench realtime-burst; done 2>&1 | tee "$work/burst.txt" | grep -v '^summary '
echo "medians over the runs: $(summary_medians < "$work/burst.txt")"
echo "== one full channel delivery in the page: the call alone, with the parse, through the bridge (load $(cut -d' ' -f1-3 /proc/loadavg))"
build-release/bench/window_bench delivery-cost | grep -v '^summary '
echo "== the same burst with notifications on and its chat open (3 runs; load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 3); do build-release/bench/window_bench realtime-burst-notify; done 2>&1 | tee "$work/burst-notify.txt" | grep -v '^summary '
echo "medians over the runs: $(summary_medians < "$work/burst-notify.txt")"

echo "== conversation pane (load $(cut -d' ' -f1-3 /proc/loadavg))"
build-release/bench/window_bench pane-open | grep -v '^summary '
build-release/bench/window_bench pane-scroll | grep -v '^summary '
for run in $(seq 3); do build-release/bench/window_bench pane-burst; done 2>&1 | tee "$work/pane.txt" | grep -v '^summary '
echo "medians over the burst runs: $(summary_medians < "$work/pane.txt")"

echo "== voice capture against a private PulseAudio server (load $(cut -d' ' -f1-3 /proc/loadavg))"
tests/with-pulse.sh build-release/bench/voice_capture_bench arm-latency 20 | grep '^summary '
tests/with-pulse.sh build-release/bench/voice_capture_bench cpu 10 | tail -n 2

echo "== a large reply: one and four ~54 MiB conversation lists through gateway_request (2 runs; load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 2); do build-release/bench/window_bench large-reply; done 2>&1 | tee "$work/large.txt" | grep -v '^summary '
echo "medians over the runs: $(summary_medians < "$work/large.txt")"

echo "== 25 MiB attachments: three fetches to the page, then three saves (2 runs; load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 2); do build-release/bench/window_bench binary-memory; done 2>&1 | tee "$work/binary.txt" | grep -v '^summary '
echo "medians over the runs: $(summary_medians < "$work/binary.txt")"

echo "== memory with the page idle, beside a bare host"
/usr/bin/python3 bench/idle_memory.py build-release/virk build-release/bench/bare_host "${KIVRA_MEMORY_RUNS:-5}" 8
