#!/usr/bin/env bash
# Builds everything and runs every test: the native suite under ASan + UBSan (the window tests in a
# private desktop), the concurrency tests under ThreadSanitizer, the front-end tests with node and
# Debian's Chromium, then every fuzz target for a bounded time (tools/fuzz.sh). Installs what it needs
# first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

echo "== layers"
bash tools/check-layers.sh

# Sanitized builds compile at -O1 with little debug information: quick to build, quick enough to run.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DKIVRA_WERROR=ON)

echo "== native build (ASan + UBSan)"
# The benchmarks are built here too (not run), so they keep compiling.
cmake -S . -B build-asan "${common[@]}" -DKIVRA_SANITIZE=address -DKIVRA_BUILD_BENCH=ON >/dev/null
ninja -C build-asan

echo "== native build (TSan, concurrency tests)"
cmake -S . -B build-tsan "${common[@]}" -DKIVRA_SANITIZE=thread -DKIVRA_BUILD_APP=OFF >/dev/null
ninja -C build-tsan base_tests gateway_tests session_tests integrations_tests app_tests dev_gateway_tests

echo "== front-end dependencies"
npm ci --no-audit --no-fund

# WebKit and GTK are not built with the sanitizers; their own allocations are not ours to report.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
# WebKitGTK's allocator (bmalloc, 2.50) hands every allocation to the system's malloc when it finds
# AddressSanitizer in the process, and the sanitizer's quarantine then keeps memory that WebKit and
# JavaScriptCore free intact for a long while: a fault that lets them use their own memory after it was
# freed (a JavaScript context torn down under them) goes unseen, where a release build crashes. WebKit
# keeps its own allocator here, so such faults crash the whole-program tests as they would crash the
# program. Goes when the tests no longer host WebKit in a sanitized process.
export WebKitMallocForceEnabled=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp"

echo "== concurrency tests (TSan)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
build-tsan/tests/base_tests --gtest_brief=1 --gtest_filter='Async*:KeepingMemoryMapper*'
concurrency='Hub*:Commands*:Session*:Access*:Restore*:Runner*:Exchange*:NameResolver*:GatewayCommand*:Realtime*:Notification*:Voice*:SavedAttachment*:StagedView*:AttachmentCommands*'
for layer in gateway session integrations app; do
  build-tsan/tests/${layer}_tests --gtest_brief=1 --gtest_filter="$concurrency"
done
build-tsan/tests/dev_gateway_tests --gtest_brief=1 --gtest_filter='Catalogue*:Realtime*'

echo "== tests"
tests/with-desktop.sh tests/with-keyring.sh tests/with-pulse.sh ctest --test-dir build-asan --output-on-failure
npm run --silent test:ui

echo "== fuzzing (about 30 s per target)"
KIVRA_FUZZ_SECONDS="${KIVRA_FUZZ_SECONDS:-30}" bash tools/fuzz.sh
