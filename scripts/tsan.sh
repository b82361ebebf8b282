#!/usr/bin/env bash
# Builds the native suites that need no desktop (unit, real-peer and system tests) with
# ThreadSanitizer into ./build-tsan and runs them. Every instrumented process, the test host and
# the helper children included, writes its reports to a file of its own; any report fails the run.
#   scripts/tsan.sh [ctest arguments...]      e.g. -R Engine
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${ORVANTO_TSAN_JOBS:-$(nproc)}

# Line tables (-g1) are all a report needs, and cost less to build than full debug information.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTO_SANITIZE_THREAD=ON -DORVANTO_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DORVANTO_BUILD_SHELL=OFF -DORVANTO_BUILD_BENCH=OFF -DORVANTO_BUILD_FUZZ=OFF >/dev/null || exit 1
cmake --build "$build_dir" -j"$jobs" || exit 1

reports=$build_dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

# Suites left out of this build (tests/CMakeLists.txt) stand in CTest as <target>_NOT_BUILT.
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 900 -E '_NOT_BUILT$' "$@"
status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ "${#found[@]}" -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "--- $report"
    cat "$report"
  done
  echo "ThreadSanitizer: ${#found[@]} process(es) reported; see above"
  exit 1
fi
exit "$status"
