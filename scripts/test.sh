#!/usr/bin/env bash
# Installs what is needed, builds kiv and runs every test: the unit and end-to-end tests in a
# normal build with warnings as errors, then the unit tests again and the fuzz targets under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
start_seconds=$SECONDS
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh"
bash "$root/scripts/e2e/setup-rootless-podman.sh"

# The unit tests run a few processes of many tests each, and ctest shows a passing test's
# output only in its log: print GoogleTest's line for every test from there, so that the
# output still lists each test and its time.
list_tests() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f $log ]] || return 0
  echo "-- tests run (GoogleTest's lines from $log):"
  grep -E '^\[ +(OK|FAILED|SKIPPED) +\] [A-Za-z_]' "$log" || true
}

# Debug information is kept to line tables (-g1): the code the tests run is the same, stack
# traces under the sanitizers keep their file and line, and the compiler spends a quarter less
# time on the test programs (and links far smaller ones) than with the full tables of -g.
debug_flags=-g1

echo "== build and test (RelWithDebInfo, warnings as errors)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug_flags -DNDEBUG" >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -LE fuzz || failed=1
list_tests "$root/build"
(( ${failed:-0} == 0 )) || exit 1

echo "== build, unit-test and fuzz (address and undefined-behaviour sanitizers)"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" >/dev/null
cmake --build "$root/build-sanitize" -j "$jobs" --target kiv_unit_and_fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs" -L 'unit|fuzz' || failed=1
list_tests "$root/build-sanitize"
(( ${failed:-0} == 0 )) || exit 1
echo "== all tests passed in $((SECONDS - start_seconds)) s"
