#!/usr/bin/env bash
# Installs what is needed, builds kiv and runs it with the given arguments (default: --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kiv
if (($# == 0)); then set -- --help; fi
exec "$root/build/kiv" "$@"
