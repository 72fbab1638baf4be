#!/usr/bin/env bash
# Runs scripts/test.sh again and again, each time in a fresh clone of the committed HEAD, AT_ONCE
# clones side by side, to find tests that fail only now and then or only under load.
#   scripts/soak.sh [RUNS [AT_ONCE]]     (defaults: 2 runs, 2 at once)
# Clones and logs go to $SOAK_DIR (default: a new folder under /var/tmp). A passing clone is removed;
# a failing one stays with its log. Exits 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-2}"
at_once="${2:-2}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$at_once" =~ ^[1-9][0-9]*$ ]]; then
  echo "uso: scripts/soak.sh [EXECUÇÕES [LADO_A_LADO]]" >&2
  exit 2
fi

source_repo="$(pwd)"
commit="$(git rev-parse --short HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "soak: alterações não commitadas ficam de fora; testa-se $commit" >&2
fi
root="${SOAK_DIR:-$(mktemp -d /var/tmp/tavo-soak.XXXXXX)}"
mkdir -p "$root"

# Fresh clones, shared compiled objects: without a cache every clone builds all five presets from
# nothing. Each clone still configures from nothing (its own development CA, its own build folder).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

one_run() {
  local n="$1"
  local dir="$root/run-$n" log="$root/run-$n.log" start rc
  start=$(date +%s)
  # A code left by an earlier soak in the same folder must not stand for a run that dies early.
  rm -rf "$dir" "$root/run-$n.rc"
  set +e
  (git clone -q "$source_repo" "$dir" && git -C "$dir" checkout -q "$commit" &&
    cd "$dir" && scripts/test.sh) >"$log" 2>&1
  rc=$?
  set -e
  local secs=$(($(date +%s) - start))
  local counts
  counts="$(grep -ho '[0-9]*% tests passed, [0-9]* tests failed out of [0-9]*' "$log" | paste -sd';' -)" || true
  if [ "$rc" -eq 0 ]; then
    rm -rf "$dir"
    echo "soak: execução $n ($commit) passou em $secs s [$counts]"
  else
    echo "soak: execução $n ($commit) falhou (código $rc) em $secs s; log: $log, clone: $dir"
  fi
  echo "$rc" >"$root/run-$n.rc"
}

echo "soak: $runs execuções de $commit, $at_once de cada vez, em $root"
n=0
while [ "$n" -lt "$runs" ]; do
  for _ in $(seq "$at_once"); do
    [ "$n" -lt "$runs" ] || break
    n=$((n + 1))
    one_run "$n" &
  done
  wait
done

passed=0
for i in $(seq "$runs"); do
  if [ "$(cat "$root/run-$i.rc" 2>/dev/null)" = 0 ]; then passed=$((passed + 1)); fi
done
echo "soak: $passed de $runs passaram ($commit)"
[ "$passed" -eq "$runs" ]
