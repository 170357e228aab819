#!/usr/bin/env bash
# How long `kiv doctor` takes with the sandbox image present, as the end-to-end test user on the
# end-to-end test image, against another build of kiv in the same interleaved rounds (the build
# before a change, say), so that a shared machine's load weighs on both alike. Target: at most
# 0.6 of the other build's time. The test-user wrapper alone is timed in the same rounds and
# taken away from both. Not a test: it prints medians and their ratio.
#
#   bench/doctor_time.sh [kiv binary=build/kiv] [other kiv binary] [rounds=11]
#
# Without another binary only this build is timed. Needs the rootless podman harness
# (scripts/e2e/setup-rootless-podman.sh, run as root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$root/build/kiv}")
other=${2:+$(realpath "$2")}
rounds=${3:-11}
source "$root/bench/test_user_world.sh"
mkdir -p "$work/ws" "$work/home/.config/kiv"
answer_release_check "$work/home/.cache/kiv"
write_bench_config "$work/home/.config/kiv/config.toml"
cp "$binary" "$work/kiv"
[[ -z $other ]] || cp "$other" "$work/other-kiv"
chown -R "$user:$user" "$work"

doctor() { run_as_test_user "$work/ws" "" -- "$1" doctor || true; }
# The report must find the image, or the rounds would time the wrong thing.
run_as_test_user "$work/ws" "" -- /bin/sh -c "'$work/kiv' doctor > '$work/doctor.out' 2>&1" || true
if ! grep -q "image exists: $image" "$work/doctor.out"; then
  echo "kiv doctor did not find the image $image:" >&2
  cat "$work/doctor.out" >&2
  exit 1
fi

declare -a this_build other_build wrapper
for ((i = 0; i < rounds; i++)); do
  timed this_build doctor "$work/kiv"
  [[ -z $other ]] || timed other_build doctor "$work/other-kiv"
  timed wrapper run_as_test_user "$work/ws" "" -- /bin/true
done

wr=$(ms "${wrapper[@]}")
less_wrapper() { awk -v a="$1" -v b="$wr" 'BEGIN{printf "%.1f", a - b}'; }
a=$(ms "${this_build[@]}")
echo "rounds: $rounds (medians, ms; the test-user wrapper alone: $wr)"
if [[ -z $other ]]; then
  echo "kiv doctor: $a ($(less_wrapper "$a") without the wrapper)"
else
  b=$(ms "${other_build[@]}")
  echo "kiv doctor: $a, the other build $b; without the wrapper $(less_wrapper "$a") and $(less_wrapper "$b")," \
    "ratio $(ratio "$(less_wrapper "$a")" "$(less_wrapper "$b")") (target at most 0.6)"
fi
