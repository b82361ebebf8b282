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

# Built as Debian builds its own: hardened, without the compilers' notes, with reproducible dates.
pedantic=$(lintian --pedantic --display-info --tag-display-limit 0 "$deb" 2>&1) || true
about_these=$(grep -E 'hardening-|unneeded-section|timestamp|mtime|build-path|desktop-entry|categor' <<<"$pedantic" || true)
[ -z "$about_these" ] || fail "lintian --pedantic: $about_these"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
program=$unpacked/usr/bin/orvanto
# Read whole first: grep -q ends early, and the writer's broken pipe would fail the pipeline.
segments=$(readelf -lW "$program"); dynamic=$(readelf -dW "$program")
symbols=$(readelf --dyn-syms -W "$program"); sections=$(readelf -SW "$program")
grep -q 'GNU_RELRO' <<<"$segments" || fail "the program has no read-only relocations (relro)"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "the program binds lazily (no bindnow)"
grep -Eq ' __[a-z_]+_chk@' <<<"$symbols" || fail "the program calls no fortified functions"
if grep -q ' \.comment ' <<<"$sections"; then fail "the program has a .comment section"; fi
grep -qx 'Categories=AudioVideo;Video;' "$unpacked/usr/share/applications/com.kelmira.zentrova.desktop" ||
  fail "the desktop entry does not name the one main category AudioVideo"
rm -rf "$unpacked"
expected_date=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -STimestamp)}
dates=$(/usr/bin/python3 - "$deb" <<'PYTHON'
import io, subprocess, sys, tarfile
deb = sys.argv[1]
dates = set()
with open(deb, "rb") as archive:
    assert archive.read(8) == b"!<arch>\n"
    while header := archive.read(60):
        dates.add(int(header[16:28]))
        size = int(header[48:58])
        archive.seek(size + size % 2, 1)
for part in ("--fsys-tarfile", "--ctrl-tarfile"):
    data = subprocess.run(["dpkg-deb", part, deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        dates.update(int(member.mtime) for member in tar)
print(" ".join(str(d) for d in sorted(dates)))
PYTHON
)
[ "$dates" = "$expected_date" ] || fail "file dates in the package are $dates, not $expected_date (SOURCE_DATE_EPOCH)"
depends=$(dpkg-deb --field "$deb" Depends)
for needed in ffmpeg libgtk-3-0 libwebkit2gtk-4.1-0 libsodium23 libc6; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done

# The user unit as systemd reads it, and its ExecStart run as the user manager would run it: with
# only HOME, PATH and XDG_RUNTIME_DIR, no display and no session bus. It must print the page's
# address, answer on it, and end with 0 on SIGTERM.
check_service_unit() {
  local unit=$1 scratch exec_start out pid status address
  scratch=$(mktemp -d)
  mkdir -m 700 "$scratch/runtime"
  XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze --user verify "$unit" >"$scratch/verify" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$scratch/verify")"
  grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  read -r -a command <<<"$exec_start"
  env -i HOME="$scratch/home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$scratch/runtime" \
    "${command[@]}" >"$scratch/out" 2>"$scratch/err" &
  pid=$!
  for _ in $(seq 1 200); do
    address=$(sed -n "s/^Orvanto's page: //p" "$scratch/out")
    [ -n "$address" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    fail "the unit's ExecStart printed no address: $(cat "$scratch/err")"
  else
    [ "$(cat "$scratch/runtime/orvanto-server.address")" = "$address" ] || fail "the address file differs"
    /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read()' \
      "${address%%#*}" || fail "no page at ${address%%#*}"
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "the service ended with $status after SIGTERM: $(cat "$scratch/err")"
  rm -rf "$scratch"
}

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
  for file in /usr/bin/orvanto /usr/bin/orvanto-server /usr/share/applications/com.kelmira.zentrova.desktop \
              /usr/share/icons/hicolor/{32x32,128x128,256x256,512x512}/apps/com.kelmira.zentrova.png \
              /usr/share/doc/orvanto/copyright /usr/share/doc/orvanto/changelog.gz /usr/share/man/man1/orvanto.1.gz \
              /usr/share/man/man1/orvanto-server.1.gz /usr/lib/systemd/user/orvanto-server.service; do
    [ -f "$file" ] || fail "the package did not install $file"
  done
  grep -qx "Exec=orvanto" /usr/share/applications/com.kelmira.zentrova.desktop || fail "the desktop entry does not start orvanto"
  /usr/bin/python3 "$root/tests/shell/installed_app_test.py" || fail "the installed program did not show its window"
  check_service_unit /usr/lib/systemd/user/orvanto-server.service
else
  fail "apt-get could not install the package"
fi

remove
trap - EXIT
installed && fail "the package is still installed"
if [ "$failures" -gt 0 ]; then exit 1; fi
echo "package test passed"
