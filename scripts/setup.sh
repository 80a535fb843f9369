#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libudev-dev umockdev libumockdev-dev
  gsoap libgsoap-dev libssl-dev openssl ca-certificates
  libxml2-dev zlib1g-dev libcurl4-openssl-dev
  qt6-base-dev libsecret-1-dev libglib2.0-dev
  xvfb xauth xdg-utils gnome-keyring dbus-daemon libx11-dev libxcb1-dev twm openbox x11-utils libqt6svg6
  openjdk-17-jdk-headless
  locales libexpat1-dev python3-spyne python3-lxml
  desktop-file-utils appstream appstream-util udev file
  clang libclang-rt-14-dev clang-format
  debhelper lintian blhc default-jdk-headless
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# a decimal-comma locale for the number-format tests
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
