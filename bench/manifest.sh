#!/usr/bin/env bash
# Times the runtime manifest on a generated agent runtime of 20,000 files (500 MB): the
# inventory program that fingerprints the files (node, as in the verification container,
# here in a private mount namespace), the host's manifest build and its verification on
# disk, each against `sha256sum` over the same files; then the disk space that an unchanged
# second generation adds once its files are shared by hard link. Medians of warm runs.
# Not a test: it prints numbers and ratios.
#
#   bench/manifest.sh [build directory=build] [runs=5] [files=20000] [megabytes=500]
#
# Needs root (for the mount namespace), node, g++ and a built kiv_core library.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runs=${2:-5}
files=${3:-20000}
megabytes=${4:-500}

work=$(mktemp -d /tmp/kiv-manifest-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "building the helper..." >&2
g++ -std=c++2b -O2 -I"$root/src" "$root/bench/manifest_bench.cpp" "$build/libkiv_core.a" \
  -lfmt -lcrypto -lre2 -ltomlplusplus -pthread -o "$work/manifest_bench"

echo "generating $files files ($megabytes MB)..." >&2
gen=$work/gen
mkdir -p "$gen"/{pnpm-home,opencode-install,claude-install}
release=$gen/codex-install/packages/standalone/releases/1.0.0
python3 - "$release" "$files" "$megabytes" <<'PY'
import os, random, sys
root, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024 * 1024
random.seed(7)
weights = [random.random() for _ in range(count)]
scale = total / sum(weights)
for i, weight in enumerate(weights):
    directory = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, f"f{i:05d}.js"), "wb") as out:
        out.write(os.urandom(max(1, int(weight * scale))))
PY
ln -s releases/1.0.0 "$gen/codex-install/packages/standalone/current"
ln -s /opt/codex-home/packages/standalone/current/d000/f00000.js "$gen/pnpm-home/codex"
mkdir -p "$work/out"
"$work/manifest_bench" inventory-script codex > "$work/inventory.sh"

inventory() {
  unshare -m --propagation private bash -c "
    set -e
    mount -t tmpfs bench /opt; mount -t tmpfs bench /usr/local; mount -t tmpfs bench /run
    mkdir -p /opt/codex-home /opt/claude-home /opt/opencode-home /usr/local/pnpm /run/kiv-update
    mount --bind '$gen/codex-install' /opt/codex-home
    mount --bind '$gen/claude-install' /opt/claude-home
    mount --bind '$gen/opencode-install' /opt/opencode-home
    mount --bind '$gen/pnpm-home' /usr/local/pnpm
    mount --bind '$work/out' /run/kiv-update
    bash '$work/inventory.sh'"
}
sha256sum_all() { find "$release" -type f -print0 | xargs -0 -n 1000 sha256sum >/dev/null; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
# Wall and CPU (user + system, children included) milliseconds of a command, appended to
# "$1.wall" and "$1.cpu".
timed() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@"
  awk '{printf "%d\n", $1 * 1000}' "$work/time" >> "$work/$name.wall"
  awk '{printf "%d\n", ($2 + $3) * 1000}' "$work/time" >> "$work/$name.cpu"
}
export -f inventory sha256sum_all
export gen work release

sha256sum_all # warm the page cache
for ((i = 0; i < runs; i++)); do
  timed sha bash -c sha256sum_all
  timed inventory bash -c inventory
  read -r entries build verify build_cpu verify_cpu < <("$work/manifest_bench" verify "$work/out/inventory.json" "$gen")
  echo "$build" >> "$work/build.wall"; echo "$verify" >> "$work/verify.wall"
  echo "$build_cpu" >> "$work/build.cpu"; echo "$verify_cpu" >> "$work/verify.cpu"
done
for name in sha inventory build verify; do
  declare "${name}_wall=$(median < "$work/$name.wall")" "${name}_cpu=$(median < "$work/$name.cpu")"
done
both_wall=$(awk "BEGIN {print $build_wall + $verify_wall}")
both_cpu=$(awk "BEGIN {print $build_cpu + $verify_cpu}")
echo "entries in the manifest: $entries; medians of $runs warm runs, milliseconds (ratio to sha256sum)"
printf '%-38s %10s %16s\n' "" "wall" "cpu (user+sys)"
printf '%-38s %10s %16s\n' "sha256sum over the files" "$sha_wall" "$sha_cpu"
printf '%-38s %10s %16s\n' "inventory program (node)" "$inventory_wall ($(ratio "$inventory_wall" "$sha_wall"))" \
  "$inventory_cpu ($(ratio "$inventory_cpu" "$sha_cpu"))"
printf '%-38s %10s %16s\n' "manifest build from the inventory" "$build_wall" "$build_cpu"
printf '%-38s %10s %16s\n' "verification on disk" "$verify_wall ($(ratio "$verify_wall" "$sha_wall"))" \
  "$verify_cpu ($(ratio "$verify_cpu" "$sha_cpu"))"
printf '%-38s %10s %16s\n' "manifest build + verification" "$both_wall ($(ratio "$both_wall" "$sha_wall"))" \
  "$both_cpu ($(ratio "$both_cpu" "$sha_cpu"))"

# An unchanged second generation: a fresh copy, then its files shared with the first.
cp -a "$gen" "$work/gen2"
before=$(du -sk "$gen" "$work/gen2" | awk 'NR == 2 {print $1}')
read -r shared bytes < <("$work/manifest_bench" share "$work/out/inventory.json" "$gen" "$work/gen2")
after=$(du -sk "$gen" "$work/gen2" | awk 'NR == 2 {print $1}')
echo "second generation before sharing:    ${before} KiB"
echo "shared files:                        $shared ($bytes bytes)"
echo "second generation after sharing:     ${after} KiB (directories and links only)"
