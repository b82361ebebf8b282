#!/usr/bin/env bash
# Installs what is missing for the tests, builds everything and runs every test suite.
# Every suite runs even when an earlier one failed; the exit code says whether all passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_BUILD_DIR:-$root/build}
export ORVANTO_BUILD_DIR=$build_dir

bash "$root/scripts/install-deps.sh" test || exit 1
# Its builds treat warnings as errors (so do those of tsan.sh, fuzz.sh and the Windows suite).
bash "$root/scripts/build.sh" -DORVANTO_WERROR=ON || exit 1

failed=()
run_suite() {
  local name=$1; shift
  echo "=== $name"
  if ! "$@"; then failed+=("$name"); fi
}

run_suite "C++ layout (clang-format)" bash "$root/scripts/check-format.sh"
run_suite "native tests (ctest)" ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 600
run_suite "native tests without the desktop under ThreadSanitizer" bash "$root/scripts/tsan.sh"
if [ -f "$root/ui/package.json" ]; then
  run_suite "page tests (vitest)" bash -c "cd '$root/ui' && npm test --silent"
  if grep -q '"e2e"' "$root/ui/package.json"; then
    # Served by the program's own page server, in mock mode.
    run_suite "page in a browser (playwright)" bash -c \
      "cd '$root/ui' && ORVANTO_TESTHOST='$build_dir/tests/testhost/orvanto-testhost' npm run e2e --silent"
  fi
fi

if [ -f "$root/ui/e2e-system/run.mjs" ]; then
  run_suite "whole system in a browser (playwright, real back end)" \
    env ORVANTO_TESTHOST="$build_dir/tests/testhost/orvanto-testhost" node "$root/ui/e2e-system/run.mjs"
  run_suite "whole system in a browser against the service (orvanto-server, no desktop)" \
    env ORVANTO_TESTHOST="$build_dir/tests/testhost/orvanto-testhost" \
    ORVANTO_SERVER="$build_dir/src/app/orvanto-server" node "$root/ui/e2e-system/run.mjs"
fi
run_suite "Windows build under wine" bash "$root/tests/windows/run-tests.sh"
run_suite "Debian package" bash "$root/tests/package/package_test.sh"
run_suite "fuzz targets (libFuzzer, bounded)" bash "$root/scripts/fuzz.sh" "${ORVANTO_FUZZ_SECONDS:-20}"

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
