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

# The command runs only once its keyring answers with the login collection unlocked. A session whose
# keyring does not get there in time (seen once in hundreds of starts on a loaded machine: the daemon
# never took its bus name) is thrown away and a new one started; the command has not run in it, so
# nothing is repeated. Running the command anyway would make the bus start a second daemon, which has
# no password and leaves every keyring call waiting for a prompt.
ready_mark="$(mktemp)"
trap 'rm -f "$ready_mark"' EXIT
for attempt in 1 2 3; do
  rc=0
  # shellcheck disable=SC2016  # the inner shell expands its own variables
  dbus-run-session -- bash -c '
    ready_mark=$1
    shift
    export HOME="$(mktemp -d)" XDG_DATA_HOME="$(mktemp -d)"
    trap "rm -rf \"$HOME\" \"$XDG_DATA_HOME\"" EXIT
    eval "$(printf %s test-password | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    # Ask the bus who owns the name before asking the daemon anything: a call to the name while
    # nobody owns it is what starts the passwordless second daemon.
    state=
    ready() {
      state="o serviço não tem dono no barramento"
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" ||
        return 1
      state="a coleção login não existe ou está trancada"
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked \
        2>/dev/null | grep -q "boolean false"
    }
    deadline=$((SECONDS + 20))
    until ready; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "with-keyring: o chaveiro não ficou pronto em 20 s: $state" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo ready > "$ready_mark"
    "$@"
  ' bash "$ready_mark" "$@" || rc=$?
  if [ -s "$ready_mark" ]; then exit "$rc"; fi
  [ "$attempt" -lt 3 ] && echo "with-keyring: nova sessão do chaveiro (tentativa $((attempt + 1)))" >&2
done
echo "with-keyring: o chaveiro não ficou pronto em 3 tentativas" >&2
exit 1
