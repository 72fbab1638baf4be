#!/usr/bin/env bash
# Builds the fuzz preset if needed and fuzzes one parser on its committed corpus.
# Usage: scripts/fuzz.sh TARGET [seconds]     (default 120 s; TARGET is a folder of tests/fuzz/corpus/)
#        scripts/fuzz.sh --list               (the targets)
# New inputs and any crash go to build/fuzz/findings/TARGET/, never into the repository; a crash
# ends the run with a non-zero status and the input that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() { ls tests/fuzz/corpus; }
if [ "${1:-}" = "--list" ]; then targets; exit 0; fi
target="${1:?usage: scripts/fuzz.sh TARGET [seconds] (targets: $(targets | tr '\n' ' '))}"
seconds="${2:-120}"
[ -d "tests/fuzz/corpus/$target" ] || { echo "alvo desconhecido: $target" >&2; exit 2; }

if ! out=$(scripts/build.sh fuzz --log-level=WARNING 2>&1); then echo "$out" >&2; exit 1; fi

findings="build/fuzz/findings/$target"
mkdir -p "$findings/corpus"
args=(
  "$findings/corpus" "tests/fuzz/corpus/$target"  # the first folder takes the new inputs
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
  -artifact_prefix="$findings/" -print_final_stats=1
)
[ -f "tests/fuzz/$target.dict" ] && args+=(-dict="tests/fuzz/$target.dict")
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
  exec "build/fuzz/tests/fuzz/fuzz_$target" "${args[@]}"
