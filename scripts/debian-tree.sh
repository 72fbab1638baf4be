#!/usr/bin/env bash
# Makes once, and caches, a Debian 12 tree that systemd-nspawn boots, with everything the package
# varnel-tavo needs already installed, so that installing the .deb in it downloads nothing. Prints
# the tree's path. Usage: scripts/debian-tree.sh
#
# The tree lies under ${TAVO_DEBIAN_TREE_CACHE:-/var/cache/varnel-tavo/debian-tree}/<key>, the key
# being a hash of this script (its package list included): a changed list makes a new tree. It is
# built in a temporary folder beside it and renamed when complete, so a tree that exists is whole;
# callers take a lock, so two of them never build the same tree. Users treat it as read-only (copy
# it, or lay an overlay on it). Trees unused for 7 days are removed when another one is built.
# TAVO_DEBIAN_MIRROR sets the mirror (default: the machine's own Debian mirror).
set -euo pipefail

SUITE=bookworm
BASE=systemd,systemd-sysv,dbus,iproute2
# The package's runtime dependencies: the helper's tools, a Secret Service, the client's libraries
# (its NEEDED entries: Qt 6 with WebEngine, libcurl, libsecret) and pkexec; man-db, through which
# "systemd-analyze verify" finds the unit's manual page.
PACKAGES=(
  wireguard-tools ca-certificates gnome-keyring libsecret-1-0 libcurl4 libssl3 libglib2.0-0
  libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6
  libqt6webenginecore6 libqt6webenginecore6-bin libqt6webenginewidgets6 libqt6webchannel6
  policykit-1 man-db
)

cache="${TAVO_DEBIAN_TREE_CACHE:-/var/cache/varnel-tavo/debian-tree}"
self="${BASH_SOURCE[0]}"
# shellcheck source=scripts/lib/cache-build.sh
source "$(dirname "$self")/lib/cache-build.sh"
key=$(cat "$self" "$(dirname "$self")/lib/cache-build.sh" | sha256sum | cut -c1-16)
tree="$cache/$key"

if [ "$(id -u)" -ne 0 ]; then
  echo "debian-tree.sh: precisa de root (debootstrap e systemd-nspawn)" >&2
  exit 1
fi

# The mirror of the machine's own bookworm entry (deb822 or one-line form), else Debian's.
machine_mirror() {
  local uri=""
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk -v suite="$SUITE" '
      /^$/ { if (types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" suite "( |$)")) { print uris; exit } types = suites = uris = "" }
      /^Types:/ { types = substr($0, 8) }
      /^Suites:/ { suites = substr($0, 9) }
      /^URIs:/ { uris = $2 }
      END { if (types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" suite "( |$)")) print uris }
    ' /etc/apt/sources.list.d/debian.sources | head -n 1)
  fi
  if [ -z "$uri" ] && [ -r /etc/apt/sources.list ]; then
    uri=$(awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2; exit }' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# Runs a command in the tree being built (not booted; the host's network, for apt).
machine="tavo-tree-$key"
in_tree() {
  systemd-nspawn -q --register=no --keep-unit --machine="$machine" -D "$1" --pipe \
    env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "${@:2}" </dev/null
}

build() {
  local work="$1" tree="$2" mirror root
  mirror="${TAVO_DEBIAN_MIRROR:-$(machine_mirror)}"
  root="$work/root"
  echo "montando a árvore $key a partir de $mirror (alguns minutos, uma vez)"
  debootstrap --variant=minbase --include="$BASE" "$SUITE" "$root" "$mirror"
  # The release with its updates and security fixes, as an installed Debian 12 has them: the
  # package is built against this machine's libraries, which carry them too.
  local security="${mirror%/debian}/debian-security"
  [ "$security" = "$mirror/debian-security" ] && security=http://deb.debian.org/debian-security
  rm -f "$root/etc/apt/sources.list"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $SUITE $SUITE-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $SUITE-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  in_tree "$root" apt-get update
  in_tree "$root" apt-get -y -o=Dpkg::Use-Pty=0 dist-upgrade
  in_tree "$root" apt-get install -y -o=Dpkg::Use-Pty=0 --no-install-recommends "${PACKAGES[@]}"
  # Nothing is downloaded in a run: no package lists or archives to keep.
  in_tree "$root" apt-get clean
  rm -rf "$root"/var/lib/apt/lists/*
  echo tavo-test >"$root/etc/hostname"
  # A set machine id: no first-boot setup, which would ask on the console.
  [ -s "$root/etc/machine-id" ] || in_tree "$root" systemd-machine-id-setup
  # The console is a pipe: no login prompt on it.
  in_tree "$root" systemctl mask console-getty.service getty@.service
  # nspawn leaves this behind when /run is not a tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  mv -T "$root" "$tree"
}

cache_lock "$cache"
cache_build debian-tree.sh "$cache" "$key" build
echo "$tree"
