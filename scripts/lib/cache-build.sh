# shellcheck shell=bash
# Sourced by the scripts that keep a machine-wide cache of things slow to make (the Windows
# libraries, the Debian tree). One entry of such a cache is made whole or not at all:
#
#   cache_lock CACHE
#   cache_build NAME CACHE KEY BUILD_FUNCTION
#
# cache_lock takes CACHE/lock for the rest of the script (a second caller waits, then finds the
# entry made); the caller takes it before anything else it shares in CACHE. When CACHE/KEY is missing,
# runs BUILD_FUNCTION WORK DEST in a subshell that stops at its first failure, its output in
# CACHE/last-build.log; the function builds inside WORK, a new folder beside the entry, and renames
# its result to DEST (CACHE/KEY) last, so an entry that exists is complete. A failure prints the
# log's end and exits 1. Entries unused for 7 days go when another is built. The caller's EXIT trap
# is kept. Prints nothing on stdout.
cache_lock() {
  mkdir -p "$1"
  exec 9>"$1/lock"
  flock 9
}

cache_build() {
  local name="$1" cache="$2" key="$3" build="$4"
  local entry="$cache/$key" log="$cache/last-build.log" work start rc
  if [ ! -d "$entry" ]; then
    # A build that died (its process gone, so its lock too) left its folder: nobody can use it.
    rm -rf "$cache"/.build-*
    work=$(mktemp -d "$cache/.build-$key.XXXXXX")
    start=$(date +%s)
    # In a subshell of its own, not in a condition, so that its first failure ends it.
    set +e
    (
      set -e
      "$build" "$work" "$entry"
    ) >"$log" 2>&1
    rc=$?
    set -e
    rm -rf "$work"
    if [ "$rc" -ne 0 ]; then
      tail -n 40 "$log" >&2
      echo "$name: a montagem falhou (registro inteiro em $log)" >&2
      exit 1
    fi
    echo "$name: pronto em $(($(date +%s) - start)) s, $(du -sh "$entry" | cut -f1) (registro em $log)" >&2
    find "$cache" -maxdepth 1 -name '*.used' -mtime +7 -print | while read -r stamp; do
      rm -rf "${stamp%.used}" "$stamp"
    done
  fi
  touch "$entry.used"
}
