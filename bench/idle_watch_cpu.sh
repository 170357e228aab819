#!/usr/bin/env bash
# What an idle run costs kiv in processor time: kiv and its warden (the watch of the workspace's
# git directories, gitlink places and indexes) while the sandbox sleeps, per minute, in a
# workspace whose repository has 0, 50 and 256 gitlinked repositories of the user's (each a
# repository with one commit, recorded in the index as a submodule). Each round starts a run of
# `kiv --agent shell` whose container sleeps, waits until it sleeps and its warden watches,
# reads both processes' user and system time, lets `seconds` pass, reads them again, and ends the
# run. Target: at most 0.1 s a minute with no gitlink (kiv and its warden together) and at most
# 1 s with 50.
# Not a test: it prints medians.
#
#   bench/idle_watch_cpu.sh [kiv binary=build/kiv] [rounds=3] [seconds=30]
#
# Needs the rootless podman harness (scripts/e2e/setup-rootless-podman.sh, run as root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$root/build/kiv}")
rounds=${2:-3}
seconds=${3:-30}
source "$root/bench/test_user_world.sh"
answer_release_check "$work/home/.cache/kiv"
cp "$binary" "$work/kiv"
write_bench_config "$work/home/config.toml"
ticks=$(getconf CLK_TCK)
runtime=/run/user/$uid/kiv

# A repository with `count` gitlinked repositories of its own, each with one commit.
make_workspace() {
  local directory=$1 count=$2 i sha
  mkdir -p "$directory"
  git -C "$directory" init -q
  for ((i = 0; i < count; i++)); do
    git -C "$directory" init -q "lib-$i"
    git -C "$directory/lib-$i" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m lib
    sha=$(git -C "$directory/lib-$i" rev-parse HEAD)
    git -C "$directory" update-index --add --cacheinfo "160000,$sha,lib-$i"
  done
  git -C "$directory" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m start
}

# The user and system time of process $1 so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One idle round in workspace $1: prints the processor seconds a minute of kiv and of its warden.
idle_round() {
  local directory=$1 pid warden kiv_start warden_start kiv_end warden_end i
  rm -f "$directory/sleeping" "$directory/kiv.pid"
  bash "$root/scripts/e2e/run-as-test-user.sh" --cwd "$directory" \
    --env HOME="$work/home" --env XDG_RUNTIME_DIR="/run/user/$uid" \
    --env CONTAINERS_CONF="$user_home/.config/containers/containers.conf" \
    --env CONTAINERS_STORAGE_CONF="$user_home/.config/containers/storage.conf" \
    --env PATH="/usr/local/bin:/usr/bin:/bin" -- \
    bash -c 'echo $$ > "$1"; shift; exec "$@"' _ "$directory/kiv.pid" \
    "$work/kiv" --config "$work/home/config.toml" --agent shell -- -c "touch sleeping; sleep $((seconds + 60))" \
    >/dev/null 2>&1 &
  for ((i = 0; i < 600; i++)); do
    [[ -e $directory/sleeping && -s $directory/kiv.pid ]] && break
    sleep 0.1
  done
  pid=$(cat "$directory/kiv.pid")
  warden=$(tr '\0' '\n' < "$runtime/kiv-container-$pid/watch" | sed -n 3p)
  # Settled: the start's own work (the census, the first look at every index) is not idling.
  sleep 2
  kiv_start=$(cpu_ticks "$pid") warden_start=$(cpu_ticks "$warden")
  sleep "$seconds"
  kiv_end=$(cpu_ticks "$pid") warden_end=$(cpu_ticks "$warden")
  kill -TERM "$pid"
  wait || true
  awk -v k=$((kiv_end - kiv_start)) -v w=$((warden_end - warden_start)) -v t="$ticks" -v s="$seconds" \
    'BEGIN { printf "%.3f %.3f\n", k / t * 60 / s, w / t * 60 / s }'
}

for count in 0 50 256; do
  directory=$work/ws-$count
  make_workspace "$directory" "$count"
  chown -R "$user:$user" "$work"
  kiv_figures=() warden_figures=() total_figures=()
  for ((round = 0; round < rounds; round++)); do
    read -r k w < <(idle_round "$directory")
    kiv_figures+=("$k") warden_figures+=("$w")
    total_figures+=("$(awk -v a="$k" -v b="$w" 'BEGIN{printf "%.3f", a + b}')")
  done
  printf '%3d gitlinks: kiv %s s/min, warden %s s/min, together %s s/min (medians of %d rounds of %d s)\n' \
    "$count" "$(printf '%s\n' "${kiv_figures[@]}" | median)" "$(printf '%s\n' "${warden_figures[@]}" | median)" \
    "$(printf '%s\n' "${total_figures[@]}" | median)" "$rounds" "$seconds"
done
