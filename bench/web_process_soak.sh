#!/usr/bin/env bash
# Pages the development gateway's 300-message chat back and forth in the real window for a while (20
# minutes by default) and counts the deaths of the page's web process, in the rendering mode the program
# chooses on this machine (no WebKit environment variable is set). Kernel lines about crashes of the web
# process during the run follow the figures.
#   bash bench/web_process_soak.sh [seconds] [kill-every]   (kill-every: see bench/web_process_soak.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KIVRA_IN_PRIVATE_BUS:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRA_BUILD_TESTS=OFF -DKIVRA_BUILD_BENCH=ON >/dev/null
  ninja -C build-release web_process_soak
  exec tests/with-desktop.sh "$0" "$@"
fi
export NO_AT_BRIDGE=1
kernel_before=$(dmesg 2>/dev/null | wc -l || echo 0)
echo "== soak (load $(cut -d' ' -f1-3 /proc/loadavg))"
build-release/bench/web_process_soak "${1:-1200}" ${2:+"$2"}
echo "== kernel lines about the web process during the run (load $(cut -d' ' -f1-3 /proc/loadavg))"
dmesg 2>/dev/null | tail -n +"$((kernel_before + 1))" | grep -iE 'WebKit|swrast|segfault|general protection' || echo "(none)"
