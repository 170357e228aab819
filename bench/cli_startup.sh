#!/usr/bin/env bash
# Times how long kiv takes to start and answer without doing any work: the help text
# (exit 0) and a usage error (exit 2), beside /bin/true through the same loop. Prints the
# median of each, and how far `kiv --help` lies from /bin/true (target: within 2 ms).
#
#   bench/cli_startup.sh [path/to/kiv] [runs]
#
# Uses hyperfine when it is installed, else a plain loop. Not a test: numbers depend on the
# machine, so nothing here passes or fails.
set -euo pipefail

binary="${1:-build/kiv}"
runs="${2:-200}"

if [[ ! -x $binary ]]; then
    echo "cli_startup: no executable at $binary (build it first, or pass its path)" >&2
    exit 1
fi
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "cli_startup: the number of runs must be a positive integer, not '$runs'" >&2
    exit 1
fi

# Keep the release check and anything else that reads the user's directories away from the
# real home.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CACHE_HOME="$scratch/.cache" XDG_CONFIG_HOME="$scratch/.config" XDG_RUNTIME_DIR="$scratch/run"
# The steady state: a release check answered a moment ago, so no command starts a refresh
# (without it every command starts curl in the background and its exit waits for that).
mkdir -p "$scratch/.cache/kiv"
printf '%s\n0.0.0\n' "$(date +%s)" > "$scratch/.cache/kiv/update-check"

# Stores the clock in nanoseconds in the variable named $1. bash 5 reads the clock without
# starting a process (not even a subshell); `date` costs a fork and an exec per call, which
# would be counted in every run.
read_clock_ns() {
    if [[ -n ${EPOCHREALTIME:-} ]]; then
        local now="${EPOCHREALTIME/[.,]/}"
        printf -v "$1" '%d' "$((10#$now * 1000))"
    else
        printf -v "$1" '%s' "$(date +%s%N)"
    fi
}

# Median in milliseconds of the nanosecond durations given one per line on standard input.
median_ms() {
    sort -n | awk '{ d[NR] = $1 } END {
        m = (NR % 2) ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
        printf "%.3f\n", m / 1e6
    }'
}

# The median in milliseconds of each label, as printed.
declare -A medians

# Runs each command `runs` times, the commands in turn within each round so that the load of
# a shared machine weighs on all of them alike, and prints each one's median; a different exit
# code than expected means the benchmark measures the wrong thing, so it stops. Arguments are
# triples of label, expected exit code and command line (split on spaces).
time_interleaved() {
    local count=$(($# / 3)) i j start end code
    local -a labels expected commands
    while (($#)); do
        labels+=("$1") expected+=("$2") commands+=("$3")
        shift 3
    done
    local -a durations
    for ((j = 0; j < count; j++)); do durations[j]=""; done
    for ((i = 0; i < runs; i++)); do
        for ((j = 0; j < count; j++)); do
            local -a words
            read -r -a words <<<"${commands[j]}"
            read_clock_ns start
            code=0
            "${words[@]}" >/dev/null 2>&1 || code=$?
            read_clock_ns end
            if ((code != expected[j])); then
                echo "cli_startup: '${commands[j]}' exited $code, expected ${expected[j]}" >&2
                exit 1
            fi
            durations[j]+="$((end - start))"$'\n'
        done
    done
    for ((j = 0; j < count; j++)); do
        medians[${labels[j]}]=$(printf '%s' "${durations[j]}" | median_ms)
        printf '%-22s median %s ms (%d runs, interleaved)\n' "${labels[j]}" "${medians[${labels[j]}]}" "$runs"
    done
}

time_hyperfine() {
    local label="$1" expected="$2" command="$3"
    local json="$scratch/result.json" log="$scratch/hyperfine.log"
    # A usage error exits 2, which hyperfine counts as a failure unless told to go on; the
    # exit codes are checked from its report instead.
    if ! hyperfine --style none --warmup 10 --runs "$runs" -N -i --export-json "$json" "$command" \
        >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    medians[$label]=$(python3 - "$json" "$expected" <<'PY'
import json, sys
path, expected = sys.argv[1], int(sys.argv[2])
result = json.load(open(path))["results"][0]
wrong = sorted({code for code in result.get("exit_codes", []) if code != expected})
if wrong:
    sys.exit(f"cli_startup: '{result['command']}' exited {wrong}, expected {expected}")
print(f"{result['median'] * 1000:.3f}")
PY
)
    printf '%-22s median %s ms (%d runs, hyperfine)\n' "$label" "${medians[$label]}" "$runs"
}

echo "kiv start-up: $binary"
if command -v hyperfine >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1; then
    time_hyperfine "kiv --help" 0 "$binary --help"
    time_hyperfine "kiv --bogus (usage)" 2 "$binary --bogus"
    time_hyperfine "/bin/true (baseline)" 0 "/bin/true"
else
    # A few untimed runs first so the binary and its libraries are in the page cache.
    for _ in 1 2 3; do "$binary" --help >/dev/null 2>&1 || true; done
    time_interleaved "kiv --help" 0 "$binary --help" "kiv --bogus (usage)" 2 "$binary --bogus" \
        "/bin/true (baseline)" 0 /bin/true
fi
echo "kiv --help takes $(awk -v a="${medians[kiv --help]}" -v b="${medians[/bin/true (baseline)]}" \
    'BEGIN{printf "%.3f", a - b}') ms more than /bin/true (target: within 2 ms)"
