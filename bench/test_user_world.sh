# Sourced by the benchmarks that run kiv as the end-to-end test user on the end-to-end test
# image (scripts/e2e/setup-rootless-podman.sh prepares both, as root). Sets `user`, `uid`,
# `user_home`, `image` and `work` (a fresh directory with the benchmark's HOME, removed on
# exit), and offers the helpers below.

user=${KIV_E2E_USER:-kivtest}
uid=$(id -u "$user")
user_home=$(getent passwd "$user" | cut -d: -f6)
harness_file=${KIV_E2E_HARNESS_FILE:-/var/lib/kiv-e2e/harness.env}
image=$(sed -n 's/^KIV_E2E_IMAGE=//p' "$harness_file")

work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
# A run starts kiv's dedicated ssh-agent, which outlives it by design: stopped on exit, also
# when `keep_work_on_exit` keeps the files for a look.
stop_bench_agent() {
  local state=$work/home/.cache/kiv/ssh-agent.env pid
  if [[ -f $state ]]; then
    pid=$(sed -n 's/^SSH_AGENT_PID=//p' "$state")
    if [[ $pid =~ ^[0-9]+$ && $(cat "/proc/$pid/comm" 2>/dev/null) == ssh-agent ]]; then kill "$pid" || true; fi
  fi
}
trap 'stop_bench_agent; rm -rf "$work"' EXIT
keep_work_on_exit() { trap stop_bench_agent EXIT; }
mkdir -p "$work/home/.cache/kiv"

# Writes the configuration of the benchmark's runs to $1: the harness image, everything else
# at its usual place under the benchmark's HOME.
write_bench_config() {
  cat > "$1" <<TOML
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
}

# A release check answered a moment ago in the cache directory $1, so that no run starts a
# refresh.
answer_release_check() { printf '%s\n0.0.0\n' "$(date +%s)" > "$1/update-check"; }

# run_as_test_user DIRECTORY PATH-PREFIX [--env NAME=VALUE]... -- COMMAND...: the command as
# the test user in DIRECTORY, with the benchmark's HOME, the user's podman, and PATH-PREFIX
# before the system's directories; its output is dropped and its exit code returned.
run_as_test_user() {
  local directory=$1 path=$2
  shift 2
  bash "$root/scripts/e2e/run-as-test-user.sh" --cwd "$directory" \
    --env HOME="$work/home" --env XDG_RUNTIME_DIR="/run/user/$uid" \
    --env CONTAINERS_CONF="$user_home/.config/containers/containers.conf" \
    --env CONTAINERS_STORAGE_CONF="$user_home/.config/containers/storage.conf" \
    --env PATH="$path${path:+:}/usr/local/bin:/usr/bin:/bin" "$@" >/dev/null 2>&1
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
now_us() { echo "${EPOCHREALTIME/./}"; }
# timed ARRAY COMMAND...: runs the command and appends how long it took (microseconds) to ARRAY.
timed() {
  local -n into=$1
  shift
  local start
  start=$(now_us)
  "$@"
  into+=($(($(now_us) - start)))
}
# The median in milliseconds of the microsecond durations given as arguments.
ms() { printf '%s\n' "$@" | median | awk '{printf "%.1f", $1 / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", a / b}'; }
