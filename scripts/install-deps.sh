#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git openssl minisign
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl1-mesa-dri xvfb xauth fonts-dejavu-core
  gnome-keyring dbus dbus-x11 libsecret-tools
  openbox xdotool wmctrl x11-utils
  wireguard-tools wireguard-go iproute2 procps curl
  g++-mingw-w64-x86-64-posix googletest wine wine64
  nodejs
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "instalando pacotes: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
