#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose gnome-keyring is created and unlocked for it.
set -euo pipefail
if [ "${TAVO_IN_KEYRING:-}" = 1 ]; then exec "$@"; fi
export TAVO_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  export HOME="$(mktemp -d)" XDG_DATA_HOME="$(mktemp -d)"
  trap "rm -rf \"$HOME\" \"$XDG_DATA_HOME\"" EXIT
  eval "$(printf %s test-password | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' bash "$@"
