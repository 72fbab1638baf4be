#!/usr/bin/env bash
# Runs CMD beside three stand-in servers (the Linux tavo-devserver) on free loopback ports, one per
# certificate: "dev" (issued by the given CA), "untrusted" (another CA's) and "expired", and stops
# them after. For the Windows tests under Wine, which cannot start or stop a Linux program
# themselves: they find the servers in TAVO_DEVSERVER_DEV, TAVO_DEVSERVER_UNTRUSTED and
# TAVO_DEVSERVER_EXPIRED ("PORT CONTROL_PORT" on 127.0.0.1) and reset them through the control port.
# Each run has servers of its own, so runs side by side never meet.
# Usage: scripts/with-devservers.sh DEVSERVER CA_CERT CA_KEY UPDATE_KEY [DEV_ARG...] -- CMD [ARGS...]
#   CA_CERT, CA_KEY, UPDATE_KEY: the build under test's development CA and update key
#   DEV_ARG: more options for the "dev" server (e.g. --windows-package FILE)
set -euo pipefail
usage() {
  echo "uso: scripts/with-devservers.sh DEVSERVER CA_CERT CA_KEY UPDATE_KEY [DEV_ARG...] -- CMD [ARGS...]" >&2
  exit 2
}
[ $# -ge 6 ] || usage
devserver=$1 ca_cert=$2 ca_key=$3 update_key=$4
shift 4
dev_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  dev_args+=("$1")
  shift
done
[ "${1:-}" = -- ] || usage
shift
[ $# -gt 0 ] || usage
if [ ! -x "$devserver" ]; then
  echo "with-devservers.sh: $devserver não existe: compile o preset debug antes (scripts/build.sh debug)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-devservers.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

modes=(dev untrusted expired)
for mode in "${modes[@]}"; do
  extra=()
  [ "$mode" = dev ] && extra=("${dev_args[@]}")
  "$devserver" --listen 127.0.0.1 --port 0 --control-port 0 --ready-file "$work/$mode.json" \
    --certificate "$mode" --ca-cert "$ca_cert" --ca-key "$ca_key" --update-key "$update_key" \
    "${extra[@]}" >"$work/$mode.log" 2>&1 &
  pids+=($!)
done

# Each writes its ports once it listens; one that ends before fails the run with its output.
for i in "${!modes[@]}"; do
  mode=${modes[$i]}
  ready="$work/$mode.json"
  for _ in $(seq 1 600); do
    grep -q '"control_port":[0-9]*}' "$ready" 2>/dev/null && break
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      cat "$work/$mode.log" >&2
      echo "with-devservers.sh: o servidor \"$mode\" terminou antes de ficar pronto" >&2
      exit 1
    fi
    sleep 0.05
  done
  if ! grep -q '"control_port":[0-9]*}' "$ready" 2>/dev/null; then
    cat "$work/$mode.log" >&2
    echo "with-devservers.sh: o servidor \"$mode\" não ficou pronto em 30 s" >&2
    exit 1
  fi
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$ready")
  control=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$ready")
  export "TAVO_DEVSERVER_${mode^^}=$port $control"
done

rc=0
"$@" || rc=$?
if [ "$rc" -ne 0 ]; then
  for mode in "${modes[@]}"; do
    echo "--- tavo-devserver $mode:" >&2
    tail -n 20 "$work/$mode.log" >&2
  done
  exit "$rc"
fi
