#!/usr/bin/env bash
# clang-tidy 19 with the committed .clang-tidy over the program sources. Fails on any finding.
# It needs no build: a CMake configure writes the compile commands and the generated headers, in
# build/lint/ (the sources in CMake's unity batches, which clang reads four times faster than one
# by one) and build/lint-files/ (one by one, for --changed).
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

# dir [CMAKE ARGS]: the debug preset configured into build/DIR, without GCC's precompiled header.
configure() {
  local dir="$1"
  shift
  cmake --preset debug -B "build/$dir" -DTAVO_PCH=OFF "$@" >"build/$dir.configure.log" 2>&1 || {
    cat "build/$dir.configure.log" >&2
    exit 1
  }
}
mkdir -p build
programs=(app common helper tools)

case "$scope" in
  programs)
    db=build/lint
    configure lint -DCMAKE_UNITY_BUILD=ON
    files=("$PWD/$db/($(IFS='|'; echo "${programs[*]}"))/.*/Unity/unity_[0-9]+_cxx\.cxx$") ;;
  changed)
    db=build/lint-files
    configure lint-files
    if [ -z "$ref" ]; then
      ref=origin/main
      git rev-parse -q --verify "$ref" >/dev/null || ref=HEAD~1
    fi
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
log=$db/clang-tidy.log
if run-clang-tidy-19 -quiet -p "$db" -j "$jobs" -clang-tidy-binary clang-tidy-19 \
     -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-unused-command-line-argument \
     -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
     "${files[@]}" >"$log" 2>&1; then
  echo "lint: limpo"
else
  grep -E -A3 'error:|warning:' "$log" | grep -v -E '^\[|warnings? generated' | head -n 200 >&2
  echo "lint: o clang-tidy achou problemas (tudo em $log)" >&2
  exit 1
fi
