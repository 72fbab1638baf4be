#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose gnome-keyring is created and unlocked for it.
# Usage: scripts/with-keyring.sh [--own] CMD...  Inside another run the command shares that keyring;
# with --own it always gets a keyring of its own (what each keyring test case uses, so no two tests
# ever see each other's entries).
set -euo pipefail
if [ "${1:-}" = --own ]; then
  shift
elif [ "${TAVO_IN_KEYRING:-}" = 1 ]; then
  exec "$@"
fi
export TAVO_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  export HOME="$(mktemp -d)" XDG_DATA_HOME="$(mktemp -d)"
  trap "rm -rf \"$HOME\" \"$XDG_DATA_HOME\"" EXIT
  eval "$(printf %s test-password | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # The daemon takes its bus name and creates the login collection after it has answered. Wait
  # for both (at most 5 s) without asking for the service by name, which would make the bus start a
  # second daemon that has no password; otherwise the first store races the daemon and fails.
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" &&
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked \
        >/dev/null 2>&1 && break
    sleep 0.1
  done
  "$@"
' bash "$@"
