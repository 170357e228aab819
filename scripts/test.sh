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

# What failed, last and short: a long run's output is often read from its end only, a few
# lines of it. For each failing test its first lines, for a test program that died or a
# sanitizer's report the last lines of its output; then the names alone.
list_failures() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f $log ]] || return 0
  echo "-- what failed (from $log):"
  awk '
    function start_test() { count = 0 }
    /^[0-9]+\/[0-9]+ Test: / { program = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", program); running = ""; sanitizer = 0; start_test(); next }
    /^\[ RUN +\] / { running = $0; sub(/^\[ RUN +\] /, "", running); start_test() }
    { count++; if (count <= 20) first[count] = $0; last[count % 20] = $0 }
    /(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)/ { sanitizer = 1 }
    /^\[ +OK +\] / { running = ""; start_test() }
    /^\[ +FAILED +\] [A-Za-z_].* \([0-9]+ ms\)$/ {
      print program ": " $0
      for (i = 1; i <= count && i <= 20; i++) print "   " first[i]
      names = names " " program ":" running; running = ""; start_test()
    }
    /^Test Failed\.$/ && (running != "" || sanitizer) {
      print program ": ended" (running != "" ? " while running " running : "") (sanitizer ? ", with a sanitizer report" : "")
      for (i = (count > 20 ? count - 19 : 1); i <= count; i++) print "   " last[i % 20]
      names = names " " program (running != "" ? ":" running : "")
    }
    END { if (names != "") print "-- failed:" names }
  ' "$log"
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
(( ${failed:-0} == 0 )) || { list_failures "$root/build"; exit 1; }

echo "== build, unit-test and fuzz (address and undefined-behaviour sanitizers)"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" >/dev/null
cmake --build "$root/build-sanitize" -j "$jobs" --target kiv_unit_and_fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs" -L 'unit|fuzz' || failed=1
list_tests "$root/build-sanitize"
(( ${failed:-0} == 0 )) || { list_failures "$root/build-sanitize"; exit 1; }
echo "== all tests passed in $((SECONDS - start_seconds)) s"
