#!/bin/sh
# Stands in for pkexec where the update installer would otherwise install on the test machine
# itself: records the command it was asked to run as root (in TAVO_ELEVATION_RECORD, when set),
# keeps a copy of the package it names beside that record, and ends with TAVO_ELEVATION_EXIT
# (default 0; pkexec ends with 126 when the administrator refuses).
record=${TAVO_ELEVATION_RECORD:-/dev/null}
printf '%s\n' "$*" >> "$record"
if [ "$record" != /dev/null ]; then
  for arg in "$@"; do
    case $arg in *.deb) cp "$arg" "$record.deb" ;; esac
  done
fi
exit "${TAVO_ELEVATION_EXIT:-0}"
