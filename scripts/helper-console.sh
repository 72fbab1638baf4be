#!/usr/bin/env bash
# Runs VarnelTavoHelper in the console beside anything else: its own endpoint, data folder and CA
# store under one folder (default /tmp/varnel-tavo-helper). Ctrl+C ends it.
#   scripts/helper-console.sh [folder]        TAVO_DEV=1 scripts/helper-console.sh   (any caller)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-/tmp/varnel-tavo-helper}"
mkdir -p "$dir/run"
chmod 0755 "$dir/run"
echo "canal: $dir/run/helper.sock   registro: $dir/data/Varnel/Tavo/logs/helper.log"
ProgramData="$dir/data" exec build/debug/helper/src/VarnelTavoHelper --console \
  --endpoint "$dir/run/helper.sock" --trust-store-for-test "$dir/ca-store"
