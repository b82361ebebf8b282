#!/usr/bin/env bash
# Builds the page and the native code into ./build (or $ORVANTO_BUILD_DIR): the program, the
# tests and the benchmarks, unless CMake options given as arguments leave some out
# (scripts/run.sh builds the program alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_BUILD_DIR:-$root/build}

if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi

# Given every time, so that a folder that the run command configured builds the tests again, and
# one that the test command configured (warnings as errors) builds for running without them.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANTO_BUILD_TESTS=ON -DORVANTO_BUILD_BENCH=ON -DORVANTO_WERROR=OFF "$@"
cmake --build "$build_dir" -j"$(nproc)"
