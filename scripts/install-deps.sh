#!/usr/bin/env bash
# Installs the Debian packages that are missing, and changes no service of the machine.
#   install-deps.sh run       what building and running the program needs
#   install-deps.sh package   that, and what making the Debian package needs (scripts/package.sh)
#   install-deps.sh test      all that, and every peer and tool of the tests and benchmarks (default)
#   install-deps.sh list run|package|test   prints that list, one a line, and installs nothing
# Safe to run again: only what is missing is asked for.
set -euo pipefail

# Building and running: the compiler and CMake, the libraries the program compiles against and
# links, and ffmpeg, which it runs. Node.js for the page is added below.
run_packages=(
  build-essential cmake pkg-config ninja-build
  libasio-dev libboost-dev nlohmann-json3-dev libbrotli-dev zlib1g-dev libpng-dev libsodium-dev libsecret-1-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  ffmpeg
)
# The Debian package: dpkg-dev's build flags and shared-library dependencies, and file(1), with
# which CPack tells the executables apart.
package_packages=(dpkg-dev file)
# Only the tests, the benchmarks and the developer's tools use these.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  nginx-light libnginx-mod-rtmp tinyproxy microsocks socat
  chromium
  xvfb xauth trayer xfce4-panel openbox xdotool x11-utils webkit2gtk-driver dbus-x11 gnome-keyring libx11-6
  weston
  python3 python3-gi gir1.2-atspi-2.0 at-spi2-core
  lintian systemd
  clang clang-format libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64
  imagemagick brotli
)

usage() {
  echo "usage: $0 [run|package|test] | $0 list run|package|test" >&2
  exit 2
}

listing=false
if [ "${1:-}" = list ]; then
  listing=true
  shift
fi
kind=${1:-test}
case $kind in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac

if $listing; then
  printf '%s\n' "${packages[@]}" nodejs npm
  exit 0
fi

missing=()
# Node.js may come from elsewhere with npm bundled; only ask Debian for what is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

# A server package (nginx, tinyproxy) starts its service when it is installed, and the tests
# start their own copies on loopback instead. Debian asks /usr/sbin/policy-rc.d before it starts a
# service from a package's scripts; one that answers 101 forbids the start. It is put in place for
# the apt-get call alone; services that were there already are never touched.
# ORVANTO_DEPS_ROOT lets the script's own test point it at a folder of stand-ins.
deps_root=${ORVANTO_DEPS_ROOT:-}
policy=$deps_root/usr/sbin/policy-rc.d
policy_mark="# Orvanto install-deps.sh: no service starts during its apt-get call"
policy_ours=false

remove_our_policy() {
  if $policy_ours && [ -f "$policy" ] && grep -qxF "$policy_mark" "$policy"; then rm -f "$policy"; fi
  policy_ours=false
}

# One run at a time holds the policy, so that none removes it while another still installs.
mkdir -p "$deps_root/run/lock"
exec 9>"$deps_root/run/lock/orvanto-install-deps.lock"
flock 9
# Held under the lock, a file with the mark is one that a killed run left behind: it would keep
# every service from starting on upgrades, so it goes.
if [ -f "$policy" ] && grep -qxF "$policy_mark" "$policy"; then rm -f "$policy"; fi

if [ -e "$policy" ] || [ -L "$policy" ]; then
  # The machine's own policy stays as it is and decides; it is only read.
  echo "install-deps.sh: $policy is the machine's own and is left as it is; it decides whether a newly installed service starts" >&2
else
  mkdir -p "$(dirname "$policy")"
  trap remove_our_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # noclobber: made only where nothing stands, never over a policy that appeared meanwhile.
  if (set -o noclobber; printf '#!/bin/sh\n%s\nexit 101\n' "$policy_mark" >"$policy") 2>/dev/null; then
    policy_ours=true
    chmod 755 "$policy"
  fi
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
remove_our_policy
