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
# Tests under tests/native/<layer>/ follow their layer's rule and may also include support/ (the test
# fakes); tests/native/linux/ and tests/native/desktop/ drive the whole program and may include every
# layer. Test folders that are no layer (the development gateway's) are tools, like bench/, and are not
# checked.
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
check_file() {
  local file=$1 layer=$2 extra=$3
  local permitted
  permitted=" $(allowed "$layer") $extra "
  while IFS= read -r line; do
    local number=${line%%:*}
    local target=${line#*:}
    local target_layer
    target_layer=$(layer_of "$target")
    if [ -z "$target_layer" ]; then
      # Not a header of a layer: only test code may include its support files.
      case "$target" in
        support/* | dev_gateway/*) [[ "$extra" == *support* ]] && continue ;;
        *) continue ;;  # a generated or neighbouring header of the same folder
      esac
      echo "$file:$number: $layer code includes \"$target\""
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
    linux | desktop) check_file "$file" program "support" ;;
    base | platform | gateway | session | integrations | app) check_file "$file" "$dir" "support" ;;
  esac
done < <(find tests/native -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) against the layer order"
  exit 1
fi
echo "check-layers: every include follows the layer order"
