#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: the debug build, the two sanitizer
# builds, the Windows cross build with its tests under Wine, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh debug
scripts/build.sh asan
scripts/build.sh tsan
scripts/build.sh windows-cross
scripts/wine-tests.sh

# Each parser of outside input fuzzed briefly on its committed corpus (scripts/fuzz.sh runs one longer).
scripts/build.sh fuzz
for target in $(scripts/fuzz.sh --list); do
  log="build/fuzz/$target.log"
  if ! scripts/fuzz.sh "$target" 20 >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $target: falha (entrada em build/fuzz/findings/$target/)" >&2
    exit 1
  fi
  echo "fuzz $target: $(grep -ho 'number_of_executed_units: [0-9]*' "$log") sem falhas"
done

# The credential store tests need a Secret Service: a private D-Bus session with gnome-keyring,
# unlocked with a throw-away password in a fresh home.
exec scripts/with-keyring.sh bash -c '
  set -e
  ctest --preset debug -j "$(nproc)"
  # The sanitizer build runs every test too: a fault of memory (a double free, a use after free)
  # in the client or the helper shows at the first run of its path, not minutes later.
  ctest --preset asan -j "$(nproc)"
  # ThreadSanitizer: unit and integration tests (the tsan build has no Qt client, so no e2e).
  # Without address randomisation: the TSan runtime of GCC 12 cannot place its shadow memory on kernels
  # that randomise with more bits (vm.mmap_rnd_bits above 28).
  setarch "$(uname -m)" -R ctest --preset tsan -j "$(nproc)"
'
