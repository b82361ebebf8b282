#!/usr/bin/env bash
# Installs what is missing, builds the program with Debian's hardening flags and makes the Debian
# package orvanto_<version>_amd64.deb in <build folder>/package (the build folder is ./build or
# $ORVANTO_BUILD_DIR; the program is built in <build folder>/package-build). File dates in the
# package are $SOURCE_DATE_EPOCH, else the date of the changelog's last entry. Prints the
# package's path as its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh" package

# dpkg-buildflags maps the folder it runs in to "." in the debugging data: run it at the root.
cd "$root"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -STimestamp)}

package_build=$build_dir/package-build
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Given on the command line rather than through the environment, which CMake reads only when a
# build folder is first made. CMake does not read CPPFLAGS (the fortify level) at all.
ORVANTO_BUILD_DIR=$package_build bash "$root/scripts/build.sh" "${launcher[@]}" \
  -DORVANTO_BUILD_TESTS=OFF -DORVANTO_BUILD_BENCH=OFF \
  "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_MODULE_LINKER_FLAGS=$LDFLAGS" >&2

out_dir="$build_dir/package"
rm -rf "$out_dir"
cpack --config "$package_build/CPackConfig.cmake" -B "$out_dir" >&2
deb=$(find "$out_dir" -maxdepth 1 -name 'orvanto_*.deb' | head -n 1)
if [ -z "$deb" ]; then
  echo "package.sh: cpack made no orvanto_*.deb in $out_dir" >&2
  exit 1
fi
echo "$deb"
