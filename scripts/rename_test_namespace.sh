#!/usr/bin/env bash
# Renames the test helpers' namespace from kiv::testing to kiv::test_support, so that inside
# namespace kiv the name `testing` means GoogleTest's namespace again.
#
# Usage: scripts/rename_test_namespace.sh      (from anywhere inside the checkout)
#
# It rewrites, in every tracked C++ source and header:
#   - `kiv::testing` (namespace declarations, closing comments, qualified names and
#     using-declarations such as `using kiv::testing::TempDir;`) to `kiv::test_support`;
#   - `testing::` that is not preceded by `::` or a name character, on lines inside a
#     `namespace kiv...` block: there the name can only have meant ours, since it hid
#     GoogleTest's. Outside such blocks, and as `::testing::`, it is GoogleTest's and stays.
# A block starts at a line beginning `namespace kiv` and ends at its closing line
# `}  // namespace kiv...`, the form every file here uses.
# Afterwards it checks that no `kiv::testing` is left. Build and run the tests to confirm.
set -euo pipefail

cd "$(git rev-parse --show-toplevel)"

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc')
changed=()
for file in "${files[@]}"; do
  if grep -q 'testing::\|kiv::testing' "$file"; then changed+=("$file"); fi
done
if [[ ${#changed[@]} -eq 0 ]]; then
  echo "nothing to rename"
  exit 0
fi

perl -i -pe '
  $inside = 1 if /^namespace kiv\b/;
  s/\bkiv::testing\b/kiv::test_support/g;
  s/(?<![\w:])testing::/test_support::/g if $inside;
  $inside = 0 if /^\}\s*\/\/\s*namespace kiv\b/;
  $inside = 0 if eof;
' "${changed[@]}"

if left=$(git grep -n 'kiv::testing\b' -- '*.cpp' '*.h' '*.hpp' '*.cc'); then
  echo "kiv::testing is still named in:" >&2
  echo "$left" >&2
  exit 1
fi
git diff --stat | tail -1
