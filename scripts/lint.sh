#!/usr/bin/env bash
# clang-tidy 19 with the committed .clang-tidy over the sources of the debug build (built first
# when missing: the generated headers must exist). Fails on any finding.
# Usage: scripts/lint.sh [--changed [REF]] [-j N]
#   (default)       the program sources: app/, common/, helper/, tools/. Not the tests: their
#                   ASSERT macros end a case in ways the optional checker cannot follow.
#   --changed [REF] only the program sources changed since REF (default: origin/main, else
#                   HEAD~1), and the uncommitted ones
set -euo pipefail
cd "$(dirname "$0")/.."

scope=programs
ref=""
jobs="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --changed)
      scope=changed
      if [ $# -gt 1 ] && [[ "$2" != -* ]]; then ref="$2"; shift; fi ;;
    -j) jobs="$2"; shift ;;
    *) echo "uso: scripts/lint.sh [--changed [REF]] [-j N]" >&2; exit 2 ;;
  esac
  shift
done

for tool in clang-tidy-19 run-clang-tidy-19; do
  command -v "$tool" >/dev/null || { echo "$tool ausente: rode scripts/install-deps.sh" >&2; exit 1; }
done

# The generated headers (moc, embedded scripts, deployment values) must exist: the debug build,
# which is up to date at once when it was just built.
scripts/build.sh debug >/dev/null

# GCC's precompiled header is no use to clang: the same commands without it.
mkdir -p build/lint
sed -E 's# -Winvalid-pch##g; s# -include [^ ]*cmake_pch\.hxx##g' build/debug/compile_commands.json \
  >build/lint/compile_commands.json

case "$scope" in
  programs) files=("$PWD/(app|common|helper|tools)/.*\.cpp$") ;;
  changed)
    if [ -z "$ref" ]; then
      ref=origin/main
      git rev-parse -q --verify "$ref" >/dev/null || ref=HEAD~1
    fi
    programs=(app common helper tools)
    mapfile -t changed < <({
      git diff --name-only "$ref" -- "${programs[@]}"
      git ls-files --others --exclude-standard -- "${programs[@]}"
    } | grep -E '\.(cpp|h)$' | sort -u)
    files=()
    for f in "${changed[@]}"; do
      [ -f "$f" ] || continue
      case "$f" in
        *.cpp) files+=("$PWD/$f") ;;
        # A header is read through the sources beside it that include it.
        *.h) while IFS= read -r src; do files+=("$PWD/$src"); done < <(git grep -l --fixed-strings "\"$f\"" -- "${programs[@]/%//*.cpp}") ;;
      esac
    done
    if [ ${#files[@]} -eq 0 ]; then echo "lint: nada mudou desde $ref"; exit 0; fi
    mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u) ;;
esac

# Only the lines about findings: run-clang-tidy prints every command it runs.
log=build/lint/clang-tidy.log
if run-clang-tidy-19 -quiet -p build/lint -j "$jobs" -clang-tidy-binary clang-tidy-19 \
     -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-unused-command-line-argument \
     -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
     "${files[@]}" >"$log" 2>&1; then
  echo "lint: limpo"
else
  grep -E -A3 'error:|warning:' "$log" | grep -v '^\[' | head -n 200 >&2
  echo "lint: o clang-tidy achou problemas (tudo em $log)" >&2
  exit 1
fi
