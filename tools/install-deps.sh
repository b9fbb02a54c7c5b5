#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12 (as root, or with sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev libidn2-dev
  libsecret-1-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox xdotool x11-utils imagemagick dbus dbus-x11
  gnome-keyring libsecret-tools python3-dbusmock pulseaudio pulseaudio-utils
  chromium openssl
  clang-16 libclang-rt-16-dev
)
missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js may come from another packaging (with npm inside); Debian's packages only when it is absent.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi
