#!/usr/bin/env bash
# Cross-builds the Windows back end and its tests (scripts/build-windows.sh) and runs the tests
# under wine, in a wine prefix of the build folder's own. Every wine process is ended afterwards.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${ORVANTO_WINDOWS_BUILD_DIR:-$root/build-windows}
export ORVANTO_WINDOWS_BUILD_DIR=$build_dir
export WINEPREFIX=$build_dir/wine-prefix
export WINEDEBUG=-all

bash "$root/scripts/build-windows.sh" || exit 1
# However the tests end, no wine process outlives the suite.
trap 'timeout 60 wineserver -k >/dev/null 2>&1; true' EXIT

started=$(date +%s)
# The prefix's first start (made once, asks for nothing, downloads nothing).
timeout 300 "$root/tests/windows/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 || { echo "wine did not start"; exit 1; }
echo "wine ready after $(( $(date +%s) - started )) s"
ctest --test-dir "$build_dir" --output-on-failure -j"${ORVANTO_WINE_JOBS:-4}" --timeout 300
