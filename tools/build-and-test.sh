#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a tested build:
# installs missing packages, configures, builds and runs every test.
#   BUILD_DIR         build folder (default build)
#   PELMORA_SANITIZE  "address,undefined" or "thread" for a sanitizer build
#   CTEST_ARGS        extra ctest arguments (for example "-L tsan")
#   PELMORA_WERROR    ON to treat compiler warnings as errors (CI does)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools/install-deps.sh

build=${BUILD_DIR:-build}
san=${PELMORA_SANITIZE:-}
bench=ON
[ -z "$san" ] || bench=OFF
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE="$san" -DPELMORA_BUILD_BENCH=$bench \
  -DPELMORA_WERROR="${PELMORA_WERROR:-OFF}"
tools/check-layers.sh "$build"
cmake --build "$build" -j "$jobs"

supp="$root/tools/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

# ThreadSanitizer needs a non-randomised address space on kernels with high mmap entropy.
runner=()
if [ "$san" = thread ] && command -v setarch >/dev/null 2>&1; then
  runner=(setarch "$(uname -m)" -R)
fi
# shellcheck disable=SC2086
(cd "$build" && "${runner[@]}" ctest -j "$jobs" --no-tests=error --output-on-failure --timeout 300 ${CTEST_ARGS:-})
