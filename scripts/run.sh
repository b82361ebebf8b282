#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Orvanto.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "${ORVANTO_BUILD_DIR:-$root/build}/src/app/orvanto"
