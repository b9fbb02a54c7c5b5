#!/usr/bin/env bash
# Runs a command with a private Secret Service: gnome-keyring (secrets component only) on the current
# D-Bus session bus, with fresh data and runtime folders, its login collection created and unlocked from
# standard input. The daemon and its folders are removed on exit. Needs a private bus already, e.g.
#   tests/with-desktop.sh tests/with-keyring.sh <command> [args...]
# The command sees KIVRA_TEST_KEYRING_PASSWORD (the collection's password, so a test that locks the
# collection can unlock it again). When the keyring cannot be started the command still runs, without
# it: the keyring tests then skip, or fail when CI is set.
set -euo pipefail

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "with-keyring.sh: no D-Bus session bus (run it inside tests/with-desktop.sh or dbus-run-session)" >&2
  exit 2
fi

password="kivra-test-keyring"
state=$(mktemp -d)
chmod 700 "$state"
mkdir -m 700 "$state/data" "$state/runtime" "$state/home"
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  # The daemon alone gets the fresh folders; the command keeps its own environment.
  printf '%s' "$password" | env HOME="$state/home" XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/runtime" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$state/daemon.log" 2>&1 &
  keyring_pid=$!
  # The name is owned only once the daemon is ready; the daemonizing form would return before that.
  if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
    echo "with-keyring.sh: gnome-keyring did not appear on the bus" >&2
    cat "$state/daemon.log" >&2 || true
  fi
else
  echo "with-keyring.sh: gnome-keyring-daemon is not installed" >&2
fi

export KIVRA_TEST_KEYRING_PASSWORD="$password"
# Not exec: the trap must stop the daemon once the command ends.
status=0
"$@" || status=$?
exit "$status"
