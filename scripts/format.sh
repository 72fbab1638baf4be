#!/usr/bin/env bash
# clang-format 19 with the committed .clang-format over every C++ source and header of the repository.
# Usage: scripts/format.sh          rewrites the files in place
#        scripts/format.sh --check  changes nothing; fails and names the files that are not formatted
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-19 >/dev/null || { echo "clang-format-19 ausente: rode scripts/install-deps.sh" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format-19 --dry-run --Werror "${files[@]}"
  echo "formato: ${#files[@]} arquivos em ordem"
else
  clang-format-19 -i "${files[@]}"
fi
