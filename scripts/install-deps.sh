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
  debootstrap systemd-container
  g++-mingw-w64-x86-64-posix googletest wine wine64 nsis
  nodejs node-ws
  chromium
  clang-19 libclang-rt-19-dev
  ccache clang-format-19 clang-tidy-19 shellcheck
)

# The e2e tests, the demo and the client benchmarks drive the client from node: node 18 (Debian 12's
# own) or newer, with Debian's node-ws as the WebSocket client. Debian's chromium is the toast
# benchmark's baseline (the telephony page as an app window).
check_node() {
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$major" -lt 18 ]; then
    echo "node $(node --version 2>/dev/null || echo ausente) é antigo demais: os testes e2e, a demonstração e os" \
         "benchmarks do cliente precisam do node 18 ou mais novo (o nodejs do Debian 12 serve)" >&2
    exit 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { check_node; exit 0; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "instalando pacotes: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_node
