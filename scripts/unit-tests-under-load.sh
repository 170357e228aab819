#!/usr/bin/env bash
# Runs the unit tests (`ctest -L unit`) again and again while the end-to-end tests
# (`ctest -L e2e`) run in a loop beside them and busy loops keep the machine loaded, until the
# unit tests have passed the asked number of runs in a row. A test that waits on time, or a
# race that only a slow machine shows, fails here long before it fails a landing.
#
#   scripts/unit-tests-under-load.sh [--runs N] [--unit-build DIR] [--e2e-build DIR | --no-e2e]
#                                    [--load N] [--logs DIR] [--keep-going]
#
#   --runs N          passes in a row that end the loop successfully (default 20)
#   --unit-build DIR  the build whose unit tests run (default build; build-sanitize runs them
#                     under the sanitizers, with the sanitizer options of scripts/test.sh)
#   --e2e-build DIR   the build whose end-to-end tests run beside them (default build), all
#                     but those that ask the npm registry; they need the rootless podman
#                     harness (scripts/e2e/setup-rootless-podman.sh)
#   --no-e2e          no end-to-end tests beside the unit tests
#   --load N          busy loops are added (one core's worth at a time, at most one per core)
#                     while the one-minute load average is below N, and taken away again while
#                     it is above it: on a machine that others load already, fewer run
#                     (default: 2.5 times the number of cores, 20 on 8 cores; 0: none)
#   --logs DIR        where the logs go (default <unit build>/load-loop/<date-time>)
#   --keep-going      go on after a failed run (the count in a row starts again) instead of
#                     stopping at the first one; gives up after 3 x N runs
#
# Build first (see README). On an 8-core machine a run of the unit tests under this load
# takes 2 to 5 minutes (more under the sanitizers), so 20 runs take one to two hours.
# Logs: unit-NN.log holds ctest's output of run NN with the whole output of every failing
# shard (runs that pass are not kept); e2e-NN.log the same for the end-to-end loop's runs;
# summary.txt one line per run. Exits 0 after N passes in a row, 1 otherwise; either way the
# end-to-end round under way is let finish first (an interrupt stops it at once).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

runs=20
unit_build=$root/build
e2e_build=$root/build
jobs=$(nproc)
load_target=$((jobs * 5 / 2))
logs=
keep_going=0

fail() {
  echo "unit-tests-under-load: $*" >&2
  exit 2
}

while (($# > 0)); do
  case $1 in
    --runs) runs=${2?--runs needs a number}; shift 2 ;;
    --unit-build) unit_build=$(realpath "${2?--unit-build needs a directory}"); shift 2 ;;
    --e2e-build) e2e_build=$(realpath "${2?--e2e-build needs a directory}"); shift 2 ;;
    --no-e2e) e2e_build=; shift ;;
    --load) load_target=${2?--load needs a number}; shift 2 ;;
    --logs) logs=${2?--logs needs a directory}; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    *) fail "unknown option $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs needs a positive number"
[[ $load_target =~ ^[0-9]+$ ]] || fail "--load needs a whole number"
[[ -x $unit_build/tests/kiv_tests ]] || fail "no unit tests built in $unit_build"
[[ -z $e2e_build || -x $e2e_build/tests/kiv_e2e_tests ]] || fail "no end-to-end tests built in $e2e_build"
logs=${logs:-$unit_build/load-loop/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$logs"

# The sanitizer options of the test command; a build without sanitizers ignores them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

load_helper=
e2e_helper=
# The end-to-end loop starts no further round once this file exists.
e2e_stop_file=$logs/.stop-e2e
rm -f "$e2e_stop_file"
interrupted=0
# Each helper leads its own process group, so its ctest and tests go with it.
stop_helpers() {
  [[ -z $load_helper ]] || kill -- "-$load_helper" 2>/dev/null || true
  if [[ -n $e2e_helper ]]; then
    if ((interrupted)); then
      kill -- "-$e2e_helper" 2>/dev/null || true
    else
      # A round stopped half-way leaves its tests' containers and files behind and counts as
      # failed: the round under way ends first.
      touch "$e2e_stop_file"
      echo "waiting for the end-to-end round under way to finish" >&2
      trap 'kill -- "-$e2e_helper" 2>/dev/null || true' INT TERM
    fi
  fi
  [[ -z $load_helper ]] || wait "$load_helper" 2>/dev/null || true
  # A trapped signal ends `wait` early; the helper is waited for until it is gone.
  while [[ -n $e2e_helper ]] && kill -0 "$e2e_helper" 2>/dev/null; do
    wait "$e2e_helper" 2>/dev/null || true
  done
  rm -f "$e2e_stop_file"
}
trap stop_helpers EXIT
trap 'interrupted=1; exit 130' INT TERM

set -m  # background jobs in process groups of their own
if ((load_target > 0)); then
  # The load average follows a change within about a minute: one step every 15 s at most.
  (
    busy_loops=()
    while :; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      load=${load%.*}
      if ((load < load_target && ${#busy_loops[@]} < jobs)); then
        bash -c 'while :; do :; done' &
        busy_loops+=($!)
      elif ((load > load_target && ${#busy_loops[@]} > 0)); then
        kill "${busy_loops[-1]}"
        unset 'busy_loops[-1]'
      fi
      sleep 15
    done
  ) &
  load_helper=$!
fi
if [[ -n $e2e_build ]]; then
  # The end-to-end loop's failures are logged, not counted: this loop is about the unit tests.
  # The tests that ask the npm registry (the install from it, and the preparation of further
  # harnesses, which checks that it is reachable) are left out: a loop has no business asking
  # a public registry for the same packages again and again.
  (
    for ((e2e_run = 1; ; e2e_run++)); do
      [[ ! -e $e2e_stop_file ]] || break
      log=$(printf '%s/e2e-%02d.log' "$logs" "$e2e_run")
      if ctest --test-dir "$e2e_build" -L e2e -E '^(RegistryUpdateAgentsTest[.]|e2e[.]harness_setup$)' \
        -j "$jobs" --output-on-failure >"$log" 2>&1; then
        rm -f "$log"
      else
        echo "e2e run $e2e_run failed: $log" >>"$logs/summary.txt"
      fi
    done
  ) &
  e2e_helper=$!
fi
set +m

echo "unit tests of $unit_build (busy loops while the load average is under $load_target${e2e_build:+; end-to-end tests of $e2e_build beside}); logs in $logs"
in_a_row=0
for ((run = 1; in_a_row < runs; run++)); do
  if ((keep_going && run > 3 * runs)); then
    echo "gave up after $((run - 1)) runs" | tee -a "$logs/summary.txt"
    exit 1
  fi
  log=$(printf '%s/unit-%02d.log' "$logs" "$run")
  started=$SECONDS
  if ctest --test-dir "$unit_build" -L unit -j "$jobs" --output-on-failure >"$log" 2>&1; then
    in_a_row=$((in_a_row + 1))
    # The slowest shard, against the shards' time limit in tests/CMakeLists.txt.
    slowest=$(sed -nE 's/.* unit\.shard[0-9]+ .* Passed +([0-9.]+) sec$/\1/p' "$log" | sort -n | tail -1)
    rm -f "$log"
    line="run $run passed in $((SECONDS - started)) s, slowest shard ${slowest:-?} s ($in_a_row in a row; load $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    in_a_row=0
    failed=$(grep -E '^\[  FAILED  \] [A-Za-z_]' "$log" | sed -E 's/^\[  FAILED  \] /  /; s/ \([0-9]+ ms\)$//' | sort -u || true)
    line="run $run FAILED in $((SECONDS - started)) s: $log (load $(cut -d' ' -f1-3 /proc/loadavg))"$'\n'"${failed:-  (no GoogleTest failure line; see the log)}"
  fi
  echo "$line" | tee -a "$logs/summary.txt"
  if ((in_a_row == 0 && !keep_going)); then exit 1; fi
done
echo "passed $runs runs in a row" | tee -a "$logs/summary.txt"
