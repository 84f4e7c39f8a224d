#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each on its corpus for a fixed time.
# Every input of fuzz/regressions/<target>/ (inputs that once failed) is run
# first; a new failure leaves its input in the run's artifact folder.
#   BUILD_DIR        build folder (default build-fuzz)
#   FUZZ_SECONDS     seconds per target (default 20)
#   FUZZ_TARGETS     targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_FUZZ=ON \
  -DPELMORA_SANITIZE=address,undefined -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export G_SLICE=always-malloc

targets=${FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
work=$(mktemp -d /tmp/pelmora_fuzz_run_XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
for t in $targets; do
  bin="$build/fuzz/$t"
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    echo "== $t: regression inputs"
    if ! "$bin" -close_fd_mask=1 "$root/fuzz/regressions/$t"/* >"$work/$t.regressions.log" 2>&1; then
      tail -50 "$work/$t.regressions.log"
      failed=1
      continue
    fi
  fi
  echo "== $t: ${seconds}s on fuzz/corpus/$t"
  # New inputs go to a scratch folder: the corpus in the tree stays as committed.
  mkdir -p "$work/$t.corpus" "$work/$t.artifacts"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$work/$t.artifacts/" \
      "$work/$t.corpus" "$root/fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    tail -60 "$work/$t.log"
    mkdir -p "$root/fuzz-findings/$t"
    cp "$work/$t.artifacts/"* "$root/fuzz-findings/$t/" 2>/dev/null || true
    echo "!! $t failed; its input is in fuzz-findings/$t (add it to fuzz/regressions/$t once fixed)"
    failed=1
    continue
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/$t.log" | tr '\n' ' ' || true
  echo
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing: failures found"
  exit 1
fi
echo "fuzzing: no failure"
