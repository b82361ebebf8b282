#!/usr/bin/env bash
# Installs what building and running needs, builds the page and the program (no tests,
# benchmarks or fuzz targets) and starts Orvanto.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" run
bash "$root/scripts/build.sh" -DORVANTO_BUILD_TESTS=OFF -DORVANTO_BUILD_BENCH=OFF -DORVANTO_BUILD_FUZZ=OFF
exec "${ORVANTO_BUILD_DIR:-$root/build}/src/app/orvanto"
