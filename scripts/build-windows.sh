#!/usr/bin/env bash
# Cross-builds the back end, the test host and the tests for 64-bit Windows into ./build-windows
# (or $ORVANTO_WINDOWS_BUILD_DIR) with Debian's mingw-w64; every .exe is linked statically.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_WINDOWS_BUILD_DIR:-$root/build-windows}
mkdir -p "$build_dir/host" "$build_dir/include"

# Only the header-only libraries, never the build machine's /usr/include as a whole.
for header in asio asio.hpp nlohmann boost; do
  ln -sfn "/usr/include/$header" "$build_dir/include/$header"
done

# The asset generator runs on the build machine.
embed=$build_dir/host/orvanto_embed
if [ ! -x "$embed" ] || [ "$root/config/tools/embed.cpp" -nt "$embed" ]; then
  g++ -std=c++20 -O2 -o "$embed" "$root/config/tools/embed.cpp" $(pkg-config --cflags --libs libbrotlienc libpng zlib)
fi

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tests/windows/wine-run.sh;$build_dir/wine-prefix" \
  -DORVANTO_HEADER_ONLY_INCLUDE="$build_dir/include" \
  -DORVANTO_EMBED_TOOL="$embed" \
  -DORVANTO_BUILD_SHELL=OFF -DORVANTO_BUILD_BENCH=OFF -DORVANTO_BUILD_FUZZ=OFF -DORVANTO_WERROR=ON "$@"
cmake --build "$build_dir" -j"${ORVANTO_BUILD_JOBS:-$(nproc)}"
