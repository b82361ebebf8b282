#!/usr/bin/env bash
# Installs what is missing, builds everything and makes the Debian package
# orvanto_<version>_amd64.deb in <build folder>/package (the build folder is ./build or
# $ORVANTO_BUILD_DIR). Prints the package's path as its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ORVANTO_BUILD_DIR:-$root/build}
export ORVANTO_BUILD_DIR=$build_dir

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

out_dir="$build_dir/package"
rm -rf "$out_dir"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >&2
deb=$(find "$out_dir" -maxdepth 1 -name 'orvanto_*.deb' | head -n 1)
if [ -z "$deb" ]; then
  echo "package.sh: cpack made no orvanto_*.deb in $out_dir" >&2
  exit 1
fi
echo "$deb"
