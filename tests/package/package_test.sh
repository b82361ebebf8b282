#!/usr/bin/env bash
# The Debian package as a user meets it: made by scripts/package.sh, checked by lintian, installed
# with apt-get, the installed `orvanto` started on a virtual X desktop with a private home, and
# removed again, also when a step fails. Installing needs root (as the README's commands run).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
marker=/var/tmp/orvanto-package-test.installed

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root"
  exit 0
fi

deb=$(bash "$root/scripts/package.sh" | tail -n 1) || { echo "FAIL: the package was not made"; exit 1; }
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
depends=$(dpkg-deb --field "$deb" Depends)
for needed in ffmpeg libgtk-3-0 libwebkit2gtk-4.1-0 libsodium23 libc6; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=600 "$@"; }

# One install at a time on a shared machine; a copy installed by hand is left alone.
exec 9>/var/tmp/orvanto-package-test.lock
flock 9
installed() { dpkg-query -W -f='${Status}' orvanto 2>/dev/null | grep -q "install ok installed"; }
if installed && [ ! -e "$marker" ]; then
  echo "skipped install: orvanto is installed on this machine and was not installed by this test"
  exit $((failures > 0))
fi

remove() {
  if installed; then apt_get purge orvanto >/dev/null || echo "FAIL: could not remove the package"; fi
  rm -f "$marker"
}
trap remove EXIT

touch "$marker"
if apt_get install --no-install-recommends "$deb" >/dev/null; then
  for file in /usr/bin/orvanto /usr/share/applications/com.kelmira.zentrova.desktop \
              /usr/share/icons/hicolor/{32x32,128x128,256x256,512x512}/apps/com.kelmira.zentrova.png \
              /usr/share/doc/orvanto/copyright /usr/share/doc/orvanto/changelog.gz /usr/share/man/man1/orvanto.1.gz; do
    [ -f "$file" ] || fail "the package did not install $file"
  done
  grep -qx "Exec=orvanto" /usr/share/applications/com.kelmira.zentrova.desktop || fail "the desktop entry does not start orvanto"
  /usr/bin/python3 "$root/tests/shell/installed_app_test.py" || fail "the installed program did not show its window"
else
  fail "apt-get could not install the package"
fi

remove
trap - EXIT
installed && fail "the package is still installed"
if [ "$failures" -gt 0 ]; then exit 1; fi
echo "package test passed"
