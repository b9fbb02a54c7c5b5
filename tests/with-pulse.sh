#!/usr/bin/env bash
# Runs a command with a private PulseAudio server: no hardware, no configuration files, a fresh runtime
# folder, the native protocol on a socket of its own (anonymous access) and a null sink. Tests load the
# sources they need themselves (module-pipe-source, module-sine-source) with pactl. The server and its
# folder are removed on exit.
#   tests/with-pulse.sh <command> [args...]
# The command sees PULSE_SERVER (the server's socket) and KIVRA_TEST_PULSE=1. When the server cannot be
# started the command still runs, without them: the PulseAudio tests then skip, or fail when CI is set.
set -euo pipefail

state=$(mktemp -d)
chmod 700 "$state"
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

socket="$state/native"
if command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1; then
  # Its own runtime folder and home, so it neither finds nor disturbs a user's server.
  env HOME="$state" XDG_RUNTIME_DIR="$state" XDG_CONFIG_HOME="$state/config" \
    pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=stderr --log-level=warn \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    --load="module-null-sink sink_name=nullsink" >"$state/pulse.log" 2>&1 &
  pulse_pid=$!
  ready=""
  for _ in $(seq 100); do
    if PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then ready=1; break; fi
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -n "$ready" ]; then
    export PULSE_SERVER="unix:$socket" KIVRA_TEST_PULSE=1
  else
    echo "with-pulse.sh: PulseAudio did not start" >&2
    cat "$state/pulse.log" >&2 || true
  fi
else
  echo "with-pulse.sh: pulseaudio or pactl is not installed" >&2
fi

# Not exec: the trap must stop the server once the command ends.
status=0
"$@" || status=$?
exit "$status"
