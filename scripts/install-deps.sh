#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libasio-dev nlohmann-json3-dev libbrotli-dev brotli libsodium-dev libsecret-1-dev libidn2-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  imagemagick
  ffmpeg nginx-light libnginx-mod-rtmp tinyproxy microsocks dante-server socat
  chromium
  xvfb xauth trayer xfce4-panel openbox xdotool x11-utils webkit2gtk-driver dbus-x11 gnome-keyring python3 libx11-6
  python3-gi gir1.2-atspi-2.0 at-spi2-core
  dpkg-dev fakeroot lintian
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 googletest
)

missing=()
# Node.js may come from elsewhere with npm bundled; only ask Debian for what is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The packaged servers must not run as system services: tests start their own copies on loopback.
for svc in nginx tinyproxy danted; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
