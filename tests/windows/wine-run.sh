#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM.exe ARGS... : runs one Windows program of the cross-build under
# wine, in the build's own prefix. The prefix is made on first use; it asks for nothing and
# downloads nothing (no Mono, no Gecko).
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
# NB: a crashing child must end at once, as on a Windows machine that shows no error dialogs.
# Wine hands it to its debugger, whose crash dialog holds it until someone clicks, whenever a
# display is at hand; the prefix turns that dialog off.
no_crash_dialog() {
  grep -qs '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg" ||
    timeout 120 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot -i >/dev/null 2>&1
      no_crash_dialog
      timeout 120 wineserver -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A prefix made before the setting existed gets it too; wine keeps it from the next write-out on.
no_crash_dialog
exec wine "$@"
