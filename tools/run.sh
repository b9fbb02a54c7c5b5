#!/usr/bin/env bash
# Builds the program and starts it (installs what it needs first).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRA_BUILD_TESTS=OFF >/dev/null
ninja -C build-release virk
exec ./build-release/virk
