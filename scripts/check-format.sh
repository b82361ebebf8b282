#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/ or bench/ (of the checkout, or of the tree given as the one
# argument) is not laid out as .clang-format says, naming each such file; `clang-format -i FILE`
# lays it out.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 1
command -v clang-format >/dev/null || { echo "check-format.sh: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*' 'tests/*' 'bench/*' | grep -E '\.(cpp|cc|h|hpp)$')
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "all ${#files[@]} C++ files are formatted"
exit "$bad"
