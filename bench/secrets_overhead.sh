#!/usr/bin/env bash
# What secrets and the dedicated ssh-agent add to a run, with podman stubbed (a script that
# answers at once), measured side by side:
#   A  no secrets, no ssh-agent (the OpenSSH tools left off PATH, so that step fails at once)
#   B  three environment secrets and the agent reused, both keys already loaded
#   C  no secrets, the agent reused, no keys configured (the reuse check alone)
# Not a test: prints the medians and the differences to A. Target: B - A at most 10 ms.
# On a busy machine every wait for another process (B asks the agent for its keys) costs a
# scheduling delay; run it as root under `chrt -f 50` to keep that out of the figures.
#
#   bench/secrets_overhead.sh [kiv binary=build/kiv] [runs=31]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$root/build/kiv}")
runs=${2:-31}

work=$(mktemp -d /tmp/kiv-bench-secrets.XXXXXX)
cleanup() {
  if [[ -f $work/home/.cache/kiv/ssh-agent.env ]]; then
    pid=$(sed -n 's/^SSH_AGENT_PID=//p' "$work/home/.cache/kiv/ssh-agent.env")
    [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.ssh" "$work/home/.cache/kiv" "$work/ws" "$work/bin" "$work/bin-without-agent" "$work/run"

cat > "$work/bin/podman" <<'SH'
#!/bin/sh
[ "$1" = version ] && echo 5.0.0
exit 0
SH
chmod 755 "$work/bin/podman"
# Everything else of the system, but without the OpenSSH agent tools and fuser.
for program in /usr/local/bin/* /usr/bin/*; do
  name=${program##*/}
  case $name in ssh-agent | ssh-add | fuser) continue ;; esac
  [[ -e $work/bin-without-agent/$name ]] || ln -s "$program" "$work/bin-without-agent/$name"
done
for key in auth sign; do ssh-keygen -q -t ed25519 -N '' -C "bench-$key" -f "$work/home/.ssh/$key"; done
# A fresh release-check record, so that no run asks the network.
printf '%s\n0.0.0\n' "$(date +%s)" > "$work/home/.cache/kiv/update-check"

config() { # name, cache directory, auth key, sign key, secrets
  cat > "$work/$1.toml" <<TOML
[sandbox]
image = "localhost/kiv-bench:latest"
containerfile = "~/.config/kiv/Containerfile"
cache_dir = "$2"
gitconfig_path = "~/.config/kiv/gitconfig-agent"
auth_key = "$3"
sign_key = "$4"
[clipboard]
enabled = false
$5
TOML
}
secrets=""
for i in 1 2 3; do secrets+=$'[[secret]]\n'"env = \"BENCH_SECRET_$i\""$'\n'"from_env = \"BENCH_HOST_SECRET_$i\""$'\n'; done
# A keeps its state apart, so that it never finds the agent the others reuse.
config bare "~/.cache/kiv-without-agent" "~/.ssh/none-auth" "~/.ssh/none-sign" ""
config plain "~/.cache/kiv" "~/.ssh/none-auth" "~/.ssh/none-sign" ""
config secrets "~/.cache/kiv" "~/.ssh/auth" "~/.ssh/sign" "$secrets"

run_kiv() { # config, PATH prefix
  (cd "$work/ws" && env -i HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" \
    PATH="$work/bin:$2" TERM=dumb BENCH_HOST_SECRET_1=one BENCH_HOST_SECRET_2=two BENCH_HOST_SECRET_3=three \
    "$binary" --config "$work/$1.toml" --agent shell -- -c true) > /dev/null 2>&1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
elapsed_us() { # command...
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  echo $(((${end/./} - ${start/./})))
}

# The first run starts the agent and loads both keys; later runs reuse it.
run_kiv secrets "/usr/local/bin:/usr/bin:/bin"
a=() b=() c=()
for ((i = 0; i < runs; i++)); do
  a+=("$(elapsed_us run_kiv bare "$work/bin-without-agent")")
  b+=("$(elapsed_us run_kiv secrets "/usr/local/bin:/usr/bin:/bin")")
  c+=("$(elapsed_us run_kiv plain "/usr/local/bin:/usr/bin:/bin")")
done
ma=$(printf '%s\n' "${a[@]}" | median)
mb=$(printf '%s\n' "${b[@]}" | median)
mc=$(printf '%s\n' "${c[@]}" | median)
echo "runs: $runs (podman stubbed)"
awk -v a="$ma" -v b="$mb" -v c="$mc" 'BEGIN {
  printf "A  no secrets, no agent:                   median %7.2f ms\n", a / 1000
  printf "B  3 env secrets, agent reused, 2 keys:    median %7.2f ms  (B - A %+.2f ms, ratio %.3f)\n", b / 1000, (b - a) / 1000, b / a
  printf "C  agent reused, no keys:                  median %7.2f ms  (C - A %+.2f ms)\n", c / 1000, (c - a) / 1000
}'
