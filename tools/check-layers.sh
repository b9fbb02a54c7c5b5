#!/usr/bin/env bash
# Fails when a file includes a header of a layer it may not use. The build links each layer only with
# the layers below it, but a header-only include (an inline function, a type, a constant) would slip
# through the link; this check reads every `#include "..."` of src/ and tests/native/.
#
# The layers and what each may include (itself and the layers listed):
#   base                                   -
#   platform      (src/platform/*)         base
#   gateway                                base platform
#   session                                base platform gateway
#   integrations                           base platform gateway session
#   app                                    base platform gateway session integrations
#   linux         (src/platform/linux/)    base platform
#   program       (src/program/, main.cpp) every layer
# Tests:
#   tests/native/<layer>/   their layer's rule, and the test support's fakes and peers
#   tests/native/linux/, tests/native/desktop/, tests/journeys/
#                           every layer and all of the test support (they drive the whole program)
# The test support (tests/support/) is split by level, each level using only those before it:
#   support/fakes/          in-process fakes of the seam and fixtures: base .. app
#   support/peers/          the peers the program talks to, over the network or the bus: base .. app, fakes
#   support/program/        drivers of whole-program journeys: every layer, fakes, peers
# The development gateway (tests/dev_gateway/) is a peer of the whole-program tests only.
# A quoted include that is neither a layer's header, nor a support header of an allowed level, nor a file
# beside the including one fails. Test folders that are no layer (the development gateway's) are tools,
# like bench/, and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
  case "$1" in
    base) echo "base" ;;
    platform) echo "base platform" ;;
    gateway) echo "base platform gateway" ;;
    session) echo "base platform gateway session" ;;
    integrations) echo "base platform gateway session integrations" ;;
    app) echo "base platform gateway session integrations app" ;;
    linux) echo "base platform linux" ;;
    program) echo "base platform gateway session integrations app linux program" ;;
  esac
}

# The layer of a path relative to src/ (a source file, or the target of an include).
layer_of() {
  case "$1" in
    platform/linux/*) echo linux ;;
    main.cpp | program/*) echo program ;;
    base/* | platform/* | gateway/* | session/* | integrations/* | app/*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failures=0
# check_file FILE LAYER SUPPORT_LEVELS: every quoted include of FILE is a header of LAYER or a layer below
# it, a header of tests/support/<level>/ for one of SUPPORT_LEVELS, or a file beside FILE.
check_file() {
  local file=$1 layer=$2 levels=$3
  local permitted
  permitted=" $(allowed "$layer") "
  while IFS= read -r line; do
    local number=${line%%:*}
    local target=${line#*:}
    local target_layer
    target_layer=$(layer_of "$target")
    if [ -z "$target_layer" ]; then
      case "$target" in
        support/*/*)
          local level=${target#support/}
          level=${level%%/*}
          if [[ " $levels " == *" $level "* ]] && [ -f "tests/$target" ]; then continue; fi
          echo "$file:$number: $layer code may not include \"$target\" (test support: ${levels:-none})"
          ;;
        dev_gateway/*)
          # The development gateway is a peer of whole-program tests only.
          [[ " $levels " == *" program "* ]] && [ -f "tests/$target" ] && continue
          echo "$file:$number: only whole-program tests may include the development gateway (\"$target\")"
          ;;
        *)
          [ -f "$(dirname "$file")/$target" ] && continue  # a header beside the including file
          echo "$file:$number: \"$target\" is no layer's header, no test support and no file beside it"
          ;;
      esac
      failures=$((failures + 1))
      continue
    fi
    if [[ "$permitted" != *" $target_layer "* ]]; then
      echo "$file:$number: the $layer layer may not include \"$target\" ($target_layer)"
      failures=$((failures + 1))
    fi
  done < <(awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
                  target = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", target); sub(/"$/, "", target)
                  print FNR ":" target }' "$file")
}

while IFS= read -r -d '' file; do
  layer=$(layer_of "${file#src/}")
  [ -n "$layer" ] || { echo "$file: not inside a layer"; failures=$((failures + 1)); continue; }
  check_file "$file" "$layer" ""
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

while IFS= read -r -d '' file; do
  dir=${file#tests/native/}
  dir=${dir%%/*}
  case "$dir" in
    linux | desktop) check_file "$file" program "fakes peers program" ;;
    base | platform | gateway | session | integrations | app) check_file "$file" "$dir" "fakes peers" ;;
  esac
done < <(find tests/native -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

while IFS= read -r -d '' file; do
  check_file "$file" program "fakes peers program"
done < <(find tests/journeys -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

# The test support itself, level by level. Fakes and peers stand in for what the layers up to app use;
# only the journey drivers may reach the Linux implementation and the program.
for level in fakes peers program; do
  case "$level" in
    fakes) layer=app levels="fakes" ;;
    peers) layer=app levels="fakes peers" ;;
    program) layer=program levels="fakes peers program" ;;
  esac
  while IFS= read -r -d '' file; do
    check_file "$file" "$layer" "$levels"
  done < <(find "tests/support/$level" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done
while IFS= read -r -d '' file; do
  echo "$file: test support belongs in support/fakes, support/peers or support/program"
  failures=$((failures + 1))
done < <(find tests/support -maxdepth 1 -type f -print0)

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) against the layer order"
  exit 1
fi
echo "check-layers: every include follows the layer order"
