#!/usr/bin/env bash
# How long `kiv doctor` takes with the sandbox image present, as the end-to-end test user on the
# end-to-end test image, against another build of kiv in the same interleaved rounds (the build
# before a change, say), so that a shared machine's load weighs on both alike. Target: at most
# 0.6 of the other build's time. Not a test: it prints medians and their ratio.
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
user=${KIV_E2E_USER:-kivtest}
uid=$(id -u "$user")
user_home=$(getent passwd "$user" | cut -d: -f6)

harness_file=${KIV_E2E_HARNESS_FILE:-/var/lib/kiv-e2e/harness.env}
image=$(sed -n 's/^KIV_E2E_IMAGE=//p' "$harness_file")

work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.cache/kiv" "$work/ws"
# A release check answered a moment ago: no round starts a refresh.
printf '%s\n0.0.0\n' "$(date +%s)" > "$work/home/.cache/kiv/update-check"
cp "$binary" "$work/kiv"
[[ -z $other ]] || cp "$other" "$work/other-kiv"
cat > "$work/home/config.toml" <<TOML
[sandbox]
image = "$image"
containerfile = "~/.config/kiv/Containerfile"
cache_dir = "~/.cache/kiv"
gitconfig_path = "~/.config/kiv/gitconfig-agent"
auth_key = "~/.ssh/kiv-agent-auth"
sign_key = "~/.ssh/kiv-agent-signing"
[clipboard]
enabled = false
TOML
mkdir -p "$work/home/.config/kiv"
cp "$work/home/config.toml" "$work/home/.config/kiv/config.toml"
chown -R "$user:$user" "$work"

doctor() {
  bash "$root/scripts/e2e/run-as-test-user.sh" --cwd "$work/ws" \
    --env HOME="$work/home" --env XDG_RUNTIME_DIR="/run/user/$uid" \
    --env CONTAINERS_CONF="$user_home/.config/containers/containers.conf" \
    --env CONTAINERS_STORAGE_CONF="$user_home/.config/containers/storage.conf" \
    --env PATH="/usr/local/bin:/usr/bin:/bin" -- "$1" doctor >"$work/doctor.out" 2>&1 || true
}
# The report must have found the image, or the rounds would time the wrong thing.
doctor "$work/kiv"
if ! grep -q "image exists: $image" "$work/doctor.out"; then
  echo "kiv doctor did not find the image $image:" >&2
  cat "$work/doctor.out" >&2
  exit 1
fi

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
now_us() { echo "${EPOCHREALTIME/./}"; }
declare -a this_build other_build
timed() {
  local -n into=$1
  local start
  start=$(now_us)
  doctor "$2"
  into+=($(($(now_us) - start)))
}
for ((i = 0; i < rounds; i++)); do
  timed this_build "$work/kiv"
  [[ -z $other ]] || timed other_build "$work/other-kiv"
done

ms() { printf '%s\n' "$@" | median | awk '{printf "%.1f", $1 / 1000}'; }
echo "rounds: $rounds (medians, ms)"
if [[ -z $other ]]; then
  echo "kiv doctor: $(ms "${this_build[@]}")"
else
  a=$(ms "${this_build[@]}") b=$(ms "${other_build[@]}")
  echo "kiv doctor: $a, the other build $b, ratio $(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", a / b}') (target at most 0.6)"
fi
