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
now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

sha256sum_all # warm the page cache
: > "$work/sha.times"; : > "$work/inventory.times"; : > "$work/build.times"; : > "$work/verify.times"
for ((i = 0; i < runs; i++)); do
  start=$(now_ms); sha256sum_all; echo $(($(now_ms) - start)) >> "$work/sha.times"
  start=$(now_ms); inventory; echo $(($(now_ms) - start)) >> "$work/inventory.times"
  read -r entries build verify < <("$work/manifest_bench" verify "$work/out/inventory.json" "$gen")
  echo "$build" >> "$work/build.times"; echo "$verify" >> "$work/verify.times"
done
sha=$(median < "$work/sha.times")
inv=$(median < "$work/inventory.times")
bld=$(median < "$work/build.times")
ver=$(median < "$work/verify.times")
echo "entries in the manifest:             $entries"
echo "sha256sum over the files:            ${sha} ms"
echo "inventory (node, in the namespace):  ${inv} ms   ratio $(awk "BEGIN {printf \"%.2f\", $inv / $sha}")"
echo "manifest build from the inventory:   ${bld} ms"
echo "verification on disk:                ${ver} ms   ratio $(awk "BEGIN {printf \"%.2f\", $ver / $sha}")"
echo "build + verification:                $(awk "BEGIN {printf \"%.1f\", $bld + $ver}") ms   ratio $(awk "BEGIN {printf \"%.2f\", ($bld + $ver) / $sha}")"

# An unchanged second generation: a fresh copy, then its files shared with the first.
cp -a "$gen" "$work/gen2"
before=$(du -sk "$gen" "$work/gen2" | awk 'NR == 2 {print $1}')
read -r shared bytes < <("$work/manifest_bench" share "$work/out/inventory.json" "$gen" "$work/gen2")
after=$(du -sk "$gen" "$work/gen2" | awk 'NR == 2 {print $1}')
echo "second generation before sharing:    ${before} KiB"
echo "shared files:                        $shared ($bytes bytes)"
echo "second generation after sharing:     ${after} KiB (directories and links only)"
