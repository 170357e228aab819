#!/usr/bin/env bash
# What a run costs beyond podman itself. Interleaved rounds, as the end-to-end test user on the
# end-to-end test image (seen before, so kiv skips its probes), in a workspace that is a git
# repository:
#   - `kiv --agent shell -- -c true` and a bare `podman run` of the argument list kiv built;
#   - `kiv --agent pi` (the guarded agent: image and guard checks) and its own bare run;
#   - `kiv --agent shell` with podman replaced by a stub that answers at once, in the repository
#     and in a directory outside any: kiv's own work once the stub's own run is taken away;
#   - that stub's own run, and the `git rev-parse` question a run asks, alone.
# Targets, as ratios of the same rounds: each run at most 1.05 times its bare run, and kiv's own
# work in the repository at most 3 times the one `git rev-parse` (less outside a repository).
# Not a test: it prints medians and ratios.
#
#   bench/run_overhead.sh [kiv binary=build/kiv] [rounds=31]
#
# Needs the rootless podman harness (scripts/e2e/setup-rootless-podman.sh, run as root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$root/build/kiv}")
rounds=${2:-31}
source "$root/bench/test_user_world.sh"
mkdir -p "$work/ws" "$work/plain" "$work/bin" "$work/stub" "$work/stub-cache/kiv"
git -C "$work/ws" init -q
git -C "$work/ws" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m start
# The stub rounds keep what kiv remembers (podman's version, the image) in a cache of their own,
# so that the real rounds never find the stub's answers there. Both caches hold a release check
# answered a moment ago, so that no run starts a refresh.
for cache in "$work/home/.cache/kiv" "$work/stub-cache/kiv"; do answer_release_check "$cache"; done
cp "$binary" "$work/kiv"
# pi's launcher where a run looks for it when no generation was published: a run of an agent
# that is not installed stops before podman.
mkdir -p "$work/home/.cache/kiv/pnpm-home/bin"
printf '#!/bin/sh\necho 0.0.0\n' > "$work/home/.cache/kiv/pnpm-home/bin/pi"
chmod 755 "$work/home/.cache/kiv/pnpm-home/bin/pi"
write_bench_config "$work/home/config.toml"
# A podman wrapper that records a run's argument list (NUL-separated) and execs podman. The
# run mounts files and sockets from kiv's runtime directory, which kiv removes when it ends:
# the wrapper keeps a copy of them, and the bare runs mount the copy.
cat > "$work/bin/podman" <<'SH'
#!/usr/bin/env bash
if [[ ${1-} == run && -n ${KIV_BENCH_RECORD-} ]]; then
  printf '%s\0' "$@" > "$KIV_BENCH_RECORD"
  rm -rf "$KIV_BENCH_RECORD.runtime" && cp -a "$XDG_RUNTIME_DIR/kiv" "$KIV_BENCH_RECORD.runtime"
fi
exec /usr/bin/podman "$@"
SH
# A podman that does nothing: what is left is kiv's own work.
cat > "$work/stub/podman" <<'SH'
#!/bin/sh
case "$1" in version) echo 4.3.1 ;; esac
exit 0
SH
chmod 755 "$work/bin/podman" "$work/stub/podman" "$work/kiv"
chown -R "$user:$user" "$work"

run_checked() { run_as_test_user "$work/ws" "$@"; }
run_as() { run_checked "$@" || true; }

kiv_run() { run_as "$1" -- "$work/kiv" --config "$work/home/config.toml" --agent "$2" -- "${@:3}"; }
stub_run_in() {
  run_as_test_user "$1" "$work/stub" --env XDG_CACHE_HOME="$work/stub-cache" -- "$work/kiv" \
    --config "$work/home/config.toml" --agent shell -- -c true || true
}
stub_run() { stub_run_in "$work/ws"; }
stub_run_outside() { stub_run_in "$work/plain"; }
# What the stubbed run spends outside kiv: the stub's one run, and git's answer about the
# workspace, each started through the same test-user wrapper.
stub_alone() { run_as "$work/stub" -- "$work/stub/podman" run; }
git_alone() {
  run_as "$work/stub" -- git -C "$work/ws" rev-parse --is-inside-work-tree --path-format=absolute \
    --show-toplevel --absolute-git-dir --git-common-dir
}

# One recorded run per agent gives its argument list (and makes kiv remember the image); the
# bare runs use the copy of its runtime directory, environment file included, so that the
# container does the same work in both.
record() {
  local agent=$1 file=$2
  shift 2
  local kiv_status=0 bare_status=0
  run_checked "$work/bin" --env KIV_BENCH_RECORD="$work/$file" -- "$work/kiv" --config "$work/home/config.toml" \
    --agent "$agent" -- "$@" || kiv_status=$?
  mapfile -d '' -t recorded < "$work/$file"
  for i in "${!recorded[@]}"; do
    recorded[$i]=${recorded[$i]//"/run/user/$uid/kiv/"/"$work/$file.runtime/"}
    [[ ${recorded[$i]} == --name ]] && recorded[$((i + 1))]="kiv-bench-bare"
  done
  printf '%s\0' "${recorded[@]}" > "$work/$file"
  # A bare run that fails at once would make kiv look slow: it must end as kiv's run did.
  run_checked "$work/bin" -- /usr/bin/podman "${recorded[@]}" || bare_status=$?
  if ((bare_status != kiv_status)); then
    echo "the bare podman run of $agent ended with $bare_status, kiv's with $kiv_status;" \
      "its argument list is in $work/$file" >&2
    keep_work_on_exit
    exit 1
  fi
}
record shell shell.args -c true
record pi pi.args --version
mapfile -d '' -t shell_words < "$work/shell.args"
mapfile -d '' -t pi_words < "$work/pi.args"
# One stubbed run first, as the recorded runs are for the others: the stub's cache then holds
# its version and image, and every timed round finds them.
stub_run

# The test-user wrapper alone, which every timed command also pays for: taken away from git's.
declare -a kiv_shell bare_shell kiv_pi bare_pi stubbed stubbed_outside stub_only git_only wrapper
for ((i = 0; i < rounds; i++)); do
  timed kiv_shell kiv_run "$work/bin" shell -c true
  timed bare_shell run_as "$work/bin" -- /usr/bin/podman "${shell_words[@]}"
  timed kiv_pi kiv_run "$work/bin" pi --version
  timed bare_pi run_as "$work/bin" -- /usr/bin/podman "${pi_words[@]}"
  timed stubbed stub_run
  timed stubbed_outside stub_run_outside
  timed stub_only stub_alone
  timed git_only git_alone
  timed wrapper run_as "$work/stub" -- /bin/true
done

ks=$(ms "${kiv_shell[@]}") bs=$(ms "${bare_shell[@]}") kp=$(ms "${kiv_pi[@]}") bp=$(ms "${bare_pi[@]}")
st=$(ms "${stubbed[@]}") so=$(ms "${stubbed_outside[@]}") sa=$(ms "${stub_only[@]}") wr=$(ms "${wrapper[@]}")
gt=$(ms "${git_only[@]}")
own=$(awk -v a="$st" -v b="$sa" 'BEGIN{printf "%.1f", a - b}')
own_outside=$(awk -v a="$so" -v b="$sa" 'BEGIN{printf "%.1f", a - b}')
git_query=$(awk -v a="$gt" -v b="$wr" 'BEGIN{printf "%.1f", a - b}')
echo "rounds: $rounds (medians, ms)"
echo "shell: kiv $ks, bare podman $bs, ratio $(ratio "$ks" "$bs") (target at most 1.05)"
echo "pi:    kiv $kp, bare podman $bp, ratio $(ratio "$kp" "$bp") (target at most 1.05)"
echo "kiv with podman stubbed: $st in the repository, $so outside any; the stub's own run $sa," \
  "the test-user wrapper alone $wr"
echo "kiv's own work: $own in the repository, $own_outside outside; one git rev-parse $git_query" \
  "($gt with the wrapper); ratio $(ratio "$own" "$git_query") in the repository, $(ratio "$own_outside" "$git_query")" \
  "outside (target at most 3)"
