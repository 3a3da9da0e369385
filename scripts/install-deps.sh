#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, only those not yet present.
# Usage: scripts/install-deps.sh [build|test]   (test adds the tools the test suite drives)
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libicu-dev zlib1g-dev libglib2.0-dev glib-networking
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsqlite3-dev libssl-dev
  python3 esbuild gettext
)
test_packages=(
  googletest libgtest-dev libgmock-dev openssl
  xvfb openbox xdotool x11-utils x11-apps imagemagick dbus webkit2gtk-driver
  chromium nodejs npm
  appstream desktop-file-utils dpkg-dev file python3-gi gir1.2-gtk-3.0 lintian man-db
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  fuse3 python3-fusepy
  at-spi2-core gir1.2-atspi-2.0 iproute2
  locales
)
# The locales the translation tests run under, made once (a locale already present is left alone).
test_locales=(en_US de_DE fr_FR es_ES pt_BR)

wanted=("${build_packages[@]}")
if [[ "${1:-build}" == test ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for pkg in "${wanted[@]}"; do
  # node and npm often come from outside Debian; take the commands as proof.
  if [[ $pkg == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $pkg == npm ]] && command -v npm >/dev/null; then continue; fi
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) == 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-build}" == test ]]; then
  sudo=""
  [[ $(id -u) == 0 ]] || sudo="sudo"
  for name in "${test_locales[@]}"; do
    # locale -a writes "de_DE.utf8" for de_DE.UTF-8.
    locale -a 2>/dev/null | grep -qx "$name.utf8" && continue
    echo "Making the locale $name.UTF-8"
    $sudo localedef -i "$name" -f UTF-8 "$name.UTF-8"
  done
fi
