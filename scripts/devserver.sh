#!/usr/bin/env bash
# Builds and runs the stand-in company server (tavo-devserver) in the foreground; Ctrl+C stops it.
# Usage: scripts/devserver.sh [tavo-devserver options]   (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset debug -DTAVO_WERROR=ON >/dev/null
cmake --build --preset debug -j "$(nproc)" --target tavo-devserver >/dev/null
exec build/debug/tools/devserver/tavo-devserver "$@"
