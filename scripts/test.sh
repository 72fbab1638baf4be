#!/usr/bin/env bash
# Installs what is needed, then checks everything CI checks: the format, shellcheck, the debug build
# and its tests, the two sanitizer builds and their tests, the Windows cross build with its tests
# under Wine, a short run of every fuzz target, the .deb on a booted Debian, and clang-tidy. The
# first failure ends the run.
#
# Two lanes: the tests run as soon as their build is there, while the next builds compile beside
# them at the lowest priority, so the tests keep the processor when they need it. Each step prints
# its time ("etapa NAME: N s"); its whole output is in build/ci/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=build/ci

# step NAME CMD...: runs CMD with its output in build/ci/NAME.log; on failure shows its end.
step() {
  local name="$1" start rc=0
  shift
  start=$(date +%s)
  "$@" >"$ci/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 80 "$ci/$name.log" >&2
    echo "etapa $name: falhou após $(($(date +%s) - start)) s (saída inteira em $ci/$name.log)" >&2
    return "$rc"
  fi
  echo "etapa $name: $(($(date +%s) - start)) s"
  # CTest's count, where the step ran tests.
  grep -h -E '^[0-9]+% tests passed' "$ci/$name.log" | sed 's/^/  /' || true
}

# The build lane: the builds the tests lane waits for, each marked done, then the lint; a failure
# leaves a mark that stops the tests lane at its next wait.
builds_lane() {
  local target
  for target in asan tsan windows-cross fuzz; do
    step "build-$target" scripts/build.sh "$target" || { touch "$ci/failed"; return 1; }
    touch "$ci/done-$target"
  done
  # The .deb its test installs.
  step package scripts/package.sh deb || { touch "$ci/failed"; return 1; }
  touch "$ci/done-package"
  step lint scripts/lint.sh || { touch "$ci/failed"; return 1; }
}

# wait_for BUILD: until the build lane has made it, or stop when that lane failed.
wait_for() {
  while [ ! -e "$ci/done-$1" ]; do
    [ -e "$ci/failed" ] && { echo "a faixa das compilações falhou" >&2; exit 1; }
    sleep 2
  done
}

fuzz_all() {
  local target log
  for target in $(scripts/fuzz.sh --list); do
    log="build/fuzz/$target.log"
    if ! scripts/fuzz.sh "$target" 20 >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz $target: falha (entrada em build/fuzz/findings/$target/)"
      return 1
    fi
    echo "fuzz $target: $(grep -ho 'number_of_executed_units: [0-9]*' "$log") sem falhas"
  done
}

if [ "${1:-}" = --builds-lane ]; then
  builds_lane
  exit
fi

# The Debian tree the package test boots, made once per machine and cached: on a new machine it is
# mostly downloading and unpacking, so it runs from the start beside the builds.
if [ "${1:-}" = --tree-lane ]; then
  step debian-tree scripts/debian-tree.sh || { touch "$ci/failed"; exit 1; }
  touch "$ci/done-tree"
  exit
fi

# The tests lane runs inside one private D-Bus session with an unlocked keyring: the credential
# store tests need a Secret Service.
if [ "${1:-}" = --tests-lane ]; then
  step test-debug ctest --preset debug -j "$(nproc)" -LE package
  # The sanitizer build runs every test too: a fault of memory (a double free, a use after free)
  # in the client or the helper shows at the first run of its path, not minutes later.
  wait_for asan
  step test-asan ctest --preset asan -j "$(nproc)"
  # ThreadSanitizer: unit and integration tests (the tsan build has no Qt client, so no e2e).
  # Without address randomisation: the TSan runtime of GCC 12 cannot place its shadow memory on
  # kernels that randomise with more bits (vm.mmap_rnd_bits above 28).
  wait_for tsan
  step test-tsan setarch "$(uname -m)" -R ctest --preset tsan -j "$(nproc)"
  wait_for windows-cross
  step test-wine scripts/wine-tests.sh
  # Each parser of outside input fuzzed briefly on its committed corpus (scripts/fuzz.sh runs one
  # longer).
  wait_for fuzz
  step fuzz fuzz_all
  # The package installed, restarted, reinstalled and removed on a booted Debian 12 (systemd-nspawn).
  wait_for package
  wait_for tree
  step test-package env TAVO_PACKAGE_DEB="$PWD/build/package/varnel-tavo_$(sed -n 's/^TAVO_VERSION:STRING=//p' \
    build/release/CMakeCache.txt)_amd64.deb" ctest --preset debug -L package -V
  exit 0
fi

run_start=$(date +%s)
scripts/install-deps.sh
rm -rf "$ci"
mkdir -p "$ci" build/fuzz

setsid nice -n 19 "$0" --tree-lane &
tree=$!
trap 'kill -- -"$tree" 2>/dev/null || true' EXIT
step format scripts/format.sh --check
step shellcheck shellcheck scripts/*.sh scripts/lib/*.sh .ci/run tests/package/*.sh
step build-debug scripts/build.sh debug

setsid nice -n 19 "$0" --builds-lane &
lane=$!
trap 'kill -- -"$lane" -"$tree" 2>/dev/null || true' EXIT

rc=0
scripts/with-keyring.sh "$0" --tests-lane || rc=$?
# The lint may still run after the last test.
if [ "$rc" -eq 0 ]; then wait "$lane" || rc=$?; fi
if [ "$rc" -eq 0 ]; then wait "$tree" || rc=$?; fi
echo "total: $(($(date +%s) - run_start)) s"
if [ "$rc" -ne 0 ]; then echo "falhou" >&2; exit "$rc"; fi
trap - EXIT
echo "tudo certo"
