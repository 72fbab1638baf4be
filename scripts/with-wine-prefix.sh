#!/usr/bin/env bash
# Runs CMD under a fresh WINEPREFIX of its own, booted, and removes it after (its wineserver ended).
# For tests that change the prefix for good: the installer's tests install into its Program Files,
# registry and service manager, so runs side by side, and the other Windows tests, never meet.
# Usage: scripts/with-wine-prefix.sh CMD [ARGS...]   (e.g. wine tests.exe)
set -euo pipefail
[ $# -gt 0 ] || { echo "uso: scripts/with-wine-prefix.sh CMD [ARGS...]" >&2; exit 2; }
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tavo-wine.XXXXXX")"
# No menu entries or file types of the installed programs on the host's desktop.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # this prefix's server only
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
# Until the first boot has ended: a service started while its services still start fails at random.
wineserver -w
"$@"
