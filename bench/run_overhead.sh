#!/usr/bin/env bash
# What a run costs beyond podman itself. Interleaved rounds, as the end-to-end test user on the
# end-to-end test image (seen before, so kiv skips its probes), in a workspace that is an empty
# git repository and in one holding a package manager's tree (a `node_modules` of 20,020 entries
# in 2,021 directories within 5 levels, all of which the census of git repositories walks):
#   - `kiv --agent shell -- -c true` and a bare `podman run` of the argument list kiv built,
#     in each workspace;
#   - `kiv --agent pi` (the guarded agent: image and guard checks) and its own bare run;
# then, timed by one shell of the test user (kiv's own work is a few milliseconds beside the
# test-user wrapper's hundred or more, and its variations), rounds of
#   - `kiv --agent shell` with podman replaced by a stub that answers at once, in each
#     repository and in a directory outside any: kiv's own work once the stub's own run is
#     taken away;
#   - that stub's own run, and the `git rev-parse` question a run asks, alone.
# Targets, as ratios of the same rounds: each run at most 1.05 times its bare run, kiv's own
# work in the empty repository at most 3 times the one `git rev-parse` (less outside a
# repository), and in the one with the tree at most 1.2 times that in the empty one.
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
mkdir -p "$work/ws" "$work/tree" "$work/plain" "$work/bin" "$work/stub" "$work/stub-cache/kiv"
for repository in "$work/ws" "$work/tree"; do
  git -C "$repository" init -q
  git -C "$repository" -c user.name=bench -c user.email=bench@localhost commit -q --allow-empty -m start
done
# 20 packages of 10 modules of 9 parts, 10 files in each part: 2,021 directories and 20,020
# entries, node_modules/<package>/<module>/<part>/<file>.
python3 -c '
import os, sys
for p in range(20):
    for m in range(10):
        for d in range(9):
            directory = os.path.join(sys.argv[1], f"package-{p}", f"module-{m}", f"part-{d}")
            os.makedirs(directory)
            for f in range(10):
                open(os.path.join(directory, f"file-{f}.js"), "w").close()
' "$work/tree/node_modules"
printf 'node_modules/\n' > "$work/tree/.gitignore"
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
# The stubbed rounds, run by one shell of the test user: "name microseconds" lines. What a
# stubbed run spends outside kiv is timed beside it: the stub's one run, and git's answer about
# the workspace. No command substitution in the timing: it would start a process of its own.
cat > "$work/stub-rounds.sh" <<'SH'
#!/usr/bin/env bash
work=$1 rounds=$2
time_one() { # name directory command...
  local name=$1 start
  cd "$2"
  shift 2
  start=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1
  echo "$name $((${EPOCHREALTIME/./} - start))"
}
kiv=("$work/kiv" --config "$work/home/config.toml" --agent shell -- -c true)
git=(git -C "$work/ws" rev-parse --is-inside-work-tree --path-format=absolute --show-toplevel --absolute-git-dir
  --git-common-dir)
# One untimed run first in each workspace: the stub's cache then holds its version and image,
# and the census its last look at the workspace, as in every round.
(cd "$work/ws" && "${kiv[@]}" >/dev/null 2>&1)
(cd "$work/tree" && "${kiv[@]}" >/dev/null 2>&1)
for ((i = 0; i < rounds; i++)); do
  time_one stubbed "$work/ws" "${kiv[@]}"
  time_one stubbed_tree "$work/tree" "${kiv[@]}"
  time_one stubbed_outside "$work/plain" "${kiv[@]}"
  time_one stub_only "$work/ws" "$work/stub/podman" run
  time_one git_only "$work/ws" "${git[@]}"
done > "$work/stub-times"
SH
chmod 755 "$work/bin/podman" "$work/stub/podman" "$work/kiv" "$work/stub-rounds.sh"
chown -R "$user:$user" "$work"

# The workspace of the runs: the empty repository unless $in says otherwise.
in=$work/ws
run_checked() { run_as_test_user "$in" "$@"; }
run_as() { run_checked "$@" || true; }

kiv_run() { run_as "$1" -- "$work/kiv" --config "$work/home/config.toml" --agent "$2" -- "${@:3}"; }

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
  # kiv's own watch of its container (its ID and conmon's pid files) is none of the bare run's:
  # podman refuses an ID file that exists, so every bare run after the first would fail at once.
  local -a bare=()
  for ((i = 0; i < ${#recorded[@]}; i++)); do
    case ${recorded[$i]} in
      --cidfile | --conmon-pidfile) ((i += 1)) ;;
      --cidfile=* | --conmon-pidfile=*) ;;
      *) bare+=("${recorded[$i]//"/run/user/$uid/kiv/"/"$work/$file.runtime/"}") ;;
    esac
  done
  for i in "${!bare[@]}"; do
    [[ ${bare[$i]} == --name ]] && bare[$((i + 1))]="kiv-bench-bare-${file%.args}"
  done
  recorded=("${bare[@]}")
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
in=$work/tree record shell tree.args -c true
mapfile -d '' -t shell_words < "$work/shell.args"
mapfile -d '' -t pi_words < "$work/pi.args"
mapfile -d '' -t tree_words < "$work/tree.args"

# A bare run must end as kiv's did (at 0) in every round, or the ratios would compare a failure.
bare_run() {
  local -n words=$1
  run_checked "$work/bin" -- /usr/bin/podman "${words[@]}" && return 0
  echo "a bare podman run ($1) failed in round $i; its argument list is in $work" >&2
  keep_work_on_exit
  exit 1
}

# The timed runs find podman itself on PATH, as a user's runs do: the recording wrapper is a
# shell script, whose start would count as kiv's. One untimed run of each first, so that kiv
# remembers this podman's answers (its version, the image) as it does in every round.
kiv_run "" shell -c true
kiv_run "" pi --version
in=$work/tree kiv_run "" shell -c true

declare -a kiv_shell bare_shell kiv_pi bare_pi kiv_tree bare_tree
for ((i = 0; i < rounds; i++)); do
  timed kiv_shell kiv_run "" shell -c true
  timed bare_shell bare_run shell_words
  timed kiv_pi kiv_run "" pi --version
  timed bare_pi bare_run pi_words
  in=$work/tree
  timed kiv_tree kiv_run "" shell -c true
  timed bare_tree bare_run tree_words
  in=$work/ws
done
run_as "$work/stub" --env XDG_CACHE_HOME="$work/stub-cache" -- "$work/stub-rounds.sh" "$work" "$rounds"
times_of() { awk -v name="$1" '$1 == name {print $2}' "$work/stub-times"; }
mapfile -t stubbed < <(times_of stubbed)
mapfile -t stubbed_tree < <(times_of stubbed_tree)
mapfile -t stubbed_outside < <(times_of stubbed_outside)
mapfile -t stub_only < <(times_of stub_only)
mapfile -t git_only < <(times_of git_only)

ks=$(ms "${kiv_shell[@]}") bs=$(ms "${bare_shell[@]}") kp=$(ms "${kiv_pi[@]}") bp=$(ms "${bare_pi[@]}")
kt=$(ms "${kiv_tree[@]}") bt=$(ms "${bare_tree[@]}")
st=$(ms "${stubbed[@]}") so=$(ms "${stubbed_outside[@]}") sa=$(ms "${stub_only[@]}") gt=$(ms "${git_only[@]}")
stt=$(ms "${stubbed_tree[@]}")
own=$(awk -v a="$st" -v b="$sa" 'BEGIN{printf "%.1f", a - b}')
own_tree=$(awk -v a="$stt" -v b="$sa" 'BEGIN{printf "%.1f", a - b}')
own_outside=$(awk -v a="$so" -v b="$sa" 'BEGIN{printf "%.1f", a - b}')
echo "rounds: $rounds (medians, ms)"
echo "shell: kiv $ks, bare podman $bs, ratio $(ratio "$ks" "$bs") (target at most 1.05)"
echo "pi:    kiv $kp, bare podman $bp, ratio $(ratio "$kp" "$bp") (target at most 1.05)"
echo "shell with node_modules: kiv $kt, bare podman $bt, ratio $(ratio "$kt" "$bt") (target at most 1.05)"
echo "kiv with podman stubbed: $st in the repository, $stt in the one with node_modules, $so outside any;" \
  "the stub's own run $sa"
echo "kiv's own work with node_modules: $own_tree against $own in the empty repository;" \
  "ratio $(ratio "$own_tree" "$own") (target at most 1.2)"
echo "kiv's own work: $own in the repository, $own_outside outside; one git rev-parse $gt;" \
  "ratio $(ratio "$own" "$gt") in the repository, $(ratio "$own_outside" "$gt") outside (target at most 3)"
