#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang-16, the project's code instrumented with
# -fsanitize=fuzzer-no-link,address,undefined) in build-fuzz and runs each for a bounded time, starting
# from its seed corpus (fuzz/corpus/<name>/) with its dictionary (fuzz/<name>.dict) where there is one.
# New inputs go to a scratch folder, never into the repository. Fails when any target reports a finding
# (a crash, a sanitizer report, a broken property, a leak, a slow input or running out of memory); the
# input is kept as build-fuzz/findings/<name>-<kind>-<hash>; once fixed it becomes a seed.
# Prints executions per second and coverage for each target.
#   tools/fuzz.sh [target ...]              (all targets when none is named)
#   KIVRA_FUZZ_SECONDS=30                   fuzzing time per target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KIVRA_FUZZ_SECONDS:-30}
export CC=clang-16 CXX=clang++-16
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DKIVRA_SANITIZE=fuzzer -DKIVRA_BUILD_FUZZ=ON -DKIVRA_BUILD_APP=OFF -DKIVRA_BUILD_TESTS=OFF >/dev/null
ninja -C build-fuzz fuzz_targets

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for binary in build-fuzz/fuzz/fuzz_*; do targets+=("${binary##*/fuzz_}"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/findings build-fuzz/logs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
summary=build-fuzz/fuzz-summary.txt
printf '%-24s %10s %8s %8s %8s\n' target "exec/s" cov features corpus | tee "$summary"
failed=()
for name in "${targets[@]}"; do
  binary=build-fuzz/fuzz/fuzz_$name
  if [ ! -d "fuzz/corpus/$name" ]; then
    echo "fuzz/corpus/$name is missing" >&2
    failed+=("$name")
    continue
  fi
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
        -artifact_prefix="build-fuzz/findings/$name-")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  mkdir -p "$scratch/$name"
  log=build-fuzz/logs/$name.log
  if ! "$binary" "${args[@]}" "$scratch/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    failed+=("$name")
    echo "!! $name: finding (log: $log)" >&2
    grep -E "ERROR|SUMMARY|property broken|Test unit written" "$log" >&2 || tail -n 30 "$log" >&2
    continue
  fi
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
  printf '%-24s %10s %8s %8s %8s\n' "$name" "$rate" "$cov" "$features" "$corpus" | tee -a "$summary"
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
