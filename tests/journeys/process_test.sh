#!/usr/bin/env bash
# Process-level behaviour of the real program: exit codes and standard-error texts of the start-up
# failures, the window opening unconfigured, and a second process for the same gateway.
# Usage: process_test.sh <path to virk>   (inside tests/with-desktop.sh: needs DISPLAY and a session bus)
set -uo pipefail
virk=$1
work=$(mktemp -d)
trap 'pkill -P $$ 2>/dev/null; rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1 ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
passed=0
failed=0
check() {  # check <name> <condition...>
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# A fresh user: HOME and the XDG folders inside the work folder.
fresh_user() {
  local home="$work/$1"
  rm -rf "$home"; mkdir -p "$home"
  export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
  appdata=$XDG_DATA_HOME/ru.tovin.messenger.virk
}

# Runs the program expecting it to end by itself within 30 s; sets status and err.
run_to_end() {
  timeout 30 "$@" "$virk" >"$work/out" 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
}

# --- the executable exports none of its own symbols ----------------------------------------------
# Exported, they would sit in front of every symbol look-up the libraries make, their names resident.
own=$(readelf --dyn-syms --wide "$virk" | awk '$7 != "UND" && $8 ~ /5kivra/' | wc -l)
check "the program exports none of its own symbols ($own exported)" test "$own" = 0

# --- no display: the application cannot be built ---------------------------------------------
fresh_user nodisplay
run_to_end env -u DISPLAY -u WAYLAND_DISPLAY
check "no display exits 1" test "$status" = 1
check "no display says Вирк:" bash -c '[[ "$1" == "Вирк: "* ]]' _ "$err"

# --- the application data folder is a symbolic link -------------------------------------------
fresh_user symlink
mkdir -p "$XDG_DATA_HOME" "$work/elsewhere"; chmod 700 "$work/elsewhere"
ln -s "$work/elsewhere" "$appdata"
run_to_end env
check "symlinked data folder exits 101" test "$status" = 101
check "symlinked data folder is reported" bash -c '[[ "$1" == "Failed to setup app: "*"invalid application data directory"* ]]' _ "$err"
check "no window folder was created through the link" test ! -e "$work/elsewhere/native-webviews"

# --- folders others could use -------------------------------------------------------------------
fresh_user groupwritable
mkdir -p "$appdata"; chmod 770 "$appdata"
run_to_end env
check "group-writable data folder exits 101" test "$status" = 101
check "group-writable data folder is untrusted" bash -c '[[ "$1" == "Failed to setup app: "*"untrusted desktop storage"* ]]' _ "$err"

fresh_user foreign
mkdir -p "$appdata"; chmod 700 "$appdata"; chown 65534:65534 "$appdata"
run_to_end env
check "foreign-owned data folder exits 101" test "$status" = 101
check "foreign-owned data folder is untrusted" bash -c '[[ "$1" == *"untrusted desktop storage"* ]]' _ "$err"

fresh_user subfolder
mkdir -p "$appdata/native-session-profiles"; chmod 700 "$appdata"; chmod 755 "$appdata/native-session-profiles"
run_to_end env
check "readable profile folder exits 101" test "$status" = 101
check "readable profile folder is untrusted" bash -c '[[ "$1" == *"untrusted desktop storage"* ]]' _ "$err"

# --- an unusable origin still opens the window, unconfigured -------------------------------------
wait_for_window() {  # wait_for_window [known ids...] -> prints the id of a visible "Вирк" window not known yet
  for _ in $(seq 150); do
    local id
    for id in $(xdotool search --onlyvisible --name '^Вирк$' 2>/dev/null); do
      if [[ " $* " != *" $id "* ]]; then echo "$id"; return 0; fi
    done
    sleep 0.1
  done
  return 1
}

fresh_user unconfigured
MSG_KIVRA_GATEWAY_ORIGIN="" "$virk" 2>"$work/err" &
pid=$!
window=$(wait_for_window)
check "the window opens with its title" test -n "$window"
# The page paints within a few seconds; a busy machine may take longer, so look again for up to 20 s.
deviation=0
for attempt in $(seq 20); do
  sleep 1
  import -window "$window" "$work/shot.png" 2>/dev/null
  deviation=$(convert "$work/shot.png" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
  awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' && break
done
check "the window shows the page (not blank)" awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }'
# The audio library (and the codecs it needs) is loaded only when the microphone is first opened.
check "the running program maps no audio library" bash -c '! grep -q /libpulse "/proc/$1/maps"' _ "$pid"
check "web data lives under the unconfigured profile" test -d "$appdata/native-webviews/unconfigured"
check "no realm profile was created" bash -c '! ls "$1"/native-webviews | grep -q origin-' _ "$appdata"
kill "$pid"; wait "$pid" 2>/dev/null

# --- two processes for one gateway origin ---------------------------------------------------------
fresh_user twice
export MSG_KIVRA_GATEWAY_ORIGIN="https://127.0.0.1:9"
"$virk" 2>"$work/err1" &
first=$!
first_window=$(wait_for_window)
"$virk" 2>"$work/err2" &
second=$!
second_window=$(wait_for_window "$first_window")
unset MSG_KIVRA_GATEWAY_ORIGIN
check "both processes open a window" test -n "$first_window" -a -n "$second_window"
check "the first keeps the realm profile" bash -c 'ls "$1"/native-session-profiles | grep -q "^origin-[0-9a-f]\{64\}$"' _ "$appdata"
check "the second runs unconfigured" test -d "$appdata/native-webviews/unconfigured"
check "the first is still running" kill -0 "$first"
kill "$first" "$second"; wait "$first" "$second" 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
