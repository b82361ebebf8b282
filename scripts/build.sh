#!/usr/bin/env bash
# Builds the page and the native code into ./build (or $ORVANTO_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_BUILD_DIR:-$root/build}

if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j"$(nproc)"
