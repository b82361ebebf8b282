#!/bin/sh
# Soak and whole-system benchmarks against the test host, real ffmpeg and nginx-rtmp on loopback.
#
#   bench/system/run.sh [soak minutes = 30] [build folder = build]
#
# Builds the two programs and the test host in the build folder, then runs the benchmarks and
# the soak (ten sessions with three destinations each) one after the other; the figures go to
# standard output.
set -eu
minutes=${1:-30}
build=${2:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
case $build in /*) ;; *) build=$root/$build ;; esac

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target system_bench system_soak orvanto-testhost -j4
testhost=$build/tests/testhost/orvanto-testhost

echo "== system benchmarks"
"$build/bench/system/system_bench" "$testhost" 60
echo
echo "== soak: 10 sessions x 3 destinations for $minutes minutes"
"$build/bench/system/system_soak" "$testhost" "$minutes" 10 3 30
