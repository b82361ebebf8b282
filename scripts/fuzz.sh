#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into ./build-fuzz and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target]     (default 20; run longer by hand)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build_dir=${ORVANTO_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(fuzz_sessions_file fuzz_command_args fuzz_url fuzz_http_connect fuzz_socks5)

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANTO_BUILD_FUZZ=ON -DORVANTO_WERROR=ON -DORVANTO_BUILD_TESTS=OFF -DORVANTO_BUILD_SHELL=OFF -DORVANTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target "${targets[@]}" -j"$(nproc)"

passed=0
failed=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus=$(mktemp -d)
  cp -r "$root/tests/fuzz/corpus/$name/." "$corpus/"
  # Small enough for thousands of inputs a second. Inputs as large and as deeply nested as a
  # request or a sessions file can be are unit tests of their own (records_json_test, bad_input_test).
  max_len=16384
  echo "--- $target for ${seconds}s"
  if "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
       -artifact_prefix="$build_dir/$target-" "$corpus" >"$build_dir/$target.log" 2>&1; then
    passed=$((passed + 1))
    tail -n 1 "$build_dir/$target.log"
  else
    failed=$((failed + 1))
    tail -n 40 "$build_dir/$target.log"
  fi
  rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
