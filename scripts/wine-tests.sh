#!/usr/bin/env bash
# Runs the cross-built Windows tests under Wine in a fresh WINEPREFIX of their own, removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
# The client core's integration tests talk to the Linux stand-in server of the debug build (made or
# brought up to date here; nothing to do after scripts/build.sh debug).
[ -f build/debug/CMakeCache.txt ] || cmake --preset debug >/dev/null
cmake --build build/debug --target tavo-devserver >/dev/null
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tavo-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # this prefix's server only
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
start=$(date +%s)
wineboot -i >/dev/null 2>&1
# Until the first boot has ended: a service started while its services still start fails at random.
wineserver -w
echo "wine: prefix ready in $(( $(date +%s) - start )) s"
ctest --preset windows-cross "$@"
echo "wine: tests done in $(( $(date +%s) - start )) s (prefix included)"
