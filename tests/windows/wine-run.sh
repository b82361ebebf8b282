#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM.exe ARGS... : runs one Windows program of the cross-build under
# wine, in the build's own prefix. The prefix is made on first use; it asks for nothing and
# downloads nothing (no Mono, no Gecko).
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot -i >/dev/null 2>&1
      timeout 120 wineserver -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
