#!/usr/bin/env bash
# The layout check on a small tree of its own: it passes on formatted files and fails, naming the
# file, on one unformatted line in any of src/, tests/ and bench/, tracked or not.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-format.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src" "$work/tree/tests" "$work/tree/bench"
  cp "$root/.clang-format" "$work/tree/"
  printf 'int add(int a, int b) { return a + b; }\n' >"$work/tree/src/add.cpp"
  printf '#pragma once\n\nint add(int a, int b);\n' >"$work/tree/tests/add.h"
  git -C "$work/tree" init -q
  git -C "$work/tree" add -A
}

make_tree
out=$(bash "$check" "$work/tree" 2>&1) || fail "a formatted tree was refused: $out"

cases=(
  "src/add.cpp|int  add(int a,int b){return a+b;}|tracked file in src"
  "tests/new_test.cpp|int   x = 1;|untracked file in tests"
  "bench/long.h|int f(int aaaaaaaaaaaaaaaaaaaa, int bbbbbbbbbbbbbbbbbbbbbbbbbb, int cccccccccccccccccccccccccc, int ddddddddddddddddddddd);|line over the column limit in bench"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line name <<<"$c"
  make_tree
  printf '%s\n' "$line" >"$work/tree/$file"
  if out=$(bash "$check" "$work/tree" 2>&1); then
    fail "$name: passed"
  elif ! grep -qx "not formatted: $file" <<<"$out"; then
    fail "$name: the file is not named: $out"
  fi
done

[ "$failures" -eq 0 ] && echo "check_format: all cases passed"
exit $((failures > 0))
