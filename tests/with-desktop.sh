#!/usr/bin/env bash
# Runs a command inside a private desktop: a private D-Bus session bus that activates nothing, an Xvfb
# display and the openbox window manager. Everything started here is stopped on exit.
#   tests/with-desktop.sh <command> [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KIVRA_IN_PRIVATE_BUS:-}" ]; then
  export KIVRA_IN_PRIVATE_BUS=1
  exec dbus-run-session --config-file="$here/session-bus.conf" -- "$0" "$@"
fi

# Xvfb picks a free display itself and writes its number once it accepts connections, so runs started
# at the same instant never race for one display.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 200); do
  if [ -s "$displayfile" ]; then display=":$(head -n 1 "$displayfile" | tr -dc 0-9)"; break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
rm -f "$displayfile"
[ "$display" != ":" ] && [ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# Give the window manager a moment to take over the screen before windows appear.
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done
"$@"
