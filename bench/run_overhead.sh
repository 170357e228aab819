#!/usr/bin/env bash
# Compares `kiv --agent shell -- -c true` with a bare `podman run` of the argument list kiv
# produced, on the end-to-end test image, as the end-to-end test user. Not a test: it prints
# the medians, the ratio and the absolute overhead.
#
#   bench/run_overhead.sh [kiv binary=build/kiv] [runs=15]
#
# Needs the rootless podman harness (scripts/e2e/setup-rootless-podman.sh, run as root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$root/build/kiv}")
runs=${2:-15}
user=${KIV_E2E_USER:-kivtest}
uid=$(id -u "$user")
user_home=$(getent passwd "$user" | cut -d: -f6)

work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/ws" "$work/bin"
cp "$binary" "$work/kiv"
cat > "$work/home/config.toml" <<TOML
[sandbox]
image = "localhost/kiv-e2e:latest"
containerfile = "~/.config/kiv/Containerfile"
cache_dir = "~/.cache/kiv"
gitconfig_path = "~/.config/kiv/gitconfig-agent"
auth_key = "~/.ssh/kiv-agent-auth"
sign_key = "~/.ssh/kiv-agent-signing"
[clipboard]
enabled = false
TOML
# A podman wrapper that records the run's argument list (one word per line) and execs podman.
cat > "$work/bin/podman" <<'SH'
#!/usr/bin/env bash
if [[ ${1-} == run && -n ${KIV_BENCH_RECORD-} ]]; then printf '%s\0' "$@" > "$KIV_BENCH_RECORD"; fi
exec /usr/bin/podman "$@"
SH
chmod 755 "$work/bin/podman" "$work/kiv"
chown -R "$user:$user" "$work"

run_as() {
  bash "$root/scripts/e2e/run-as-test-user.sh" --cwd "$work/ws" \
    --env HOME="$work/home" --env XDG_RUNTIME_DIR="/run/user/$uid" \
    --env CONTAINERS_CONF="$user_home/.config/containers/containers.conf" \
    --env CONTAINERS_STORAGE_CONF="$user_home/.config/containers/storage.conf" \
    --env PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" "$@" >/dev/null
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One recorded run gives the argument list; its env file is gone afterwards, so the bare run
# gets an empty one of its own.
run_as --env KIV_BENCH_RECORD="$work/args" -- "$work/kiv" --config "$work/home/config.toml" --agent shell -- -c true
mapfile -d '' -t words < "$work/args"
for i in "${!words[@]}"; do
  [[ ${words[$i]} == --env-file ]] && words[$((i + 1))]="$work/empty.env"
  [[ ${words[$i]} == --name ]] && words[$((i + 1))]="kiv-bench-bare"
done
: > "$work/empty.env"; chown "$user" "$work/empty.env"

kiv_times=() bare_times=()
for ((i = 0; i < runs; i++)); do
  start=$(now_ms); run_as -- "$work/kiv" --config "$work/home/config.toml" --agent shell -- -c true; kiv_times+=($(($(now_ms) - start)))
  start=$(now_ms); run_as -- /usr/bin/podman "${words[@]}"; bare_times+=($(($(now_ms) - start)))
done
kiv_median=$(printf '%s\n' "${kiv_times[@]}" | median)
bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
echo "runs: $runs"
echo "kiv --agent shell -- -c true: median ${kiv_median} ms"
echo "bare podman run:              median ${bare_median} ms"
awk -v k="$kiv_median" -v b="$bare_median" 'BEGIN { printf "ratio %.3f, overhead %.1f ms\n", k / b, k - b }'
