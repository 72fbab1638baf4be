#!/usr/bin/env bash
# The Debian package on a real systemd: a cached Debian 12 tree (scripts/debian-tree.sh), an
# overlay of its own per run, the .deb installed into it, then booted with systemd-nspawn. A unit
# started at boot (installed_system_checks.sh) checks the service, its socket and caller check, a
# restart after SIGKILL, the unit itself, a reinstall over the running service, remove, purge, an
# install on the running system and the update installer's upgrade to the next version; then the
# container powers off and its results are read here.
#
# Usage: installed_system_test.sh SOURCE_DIR VERSION [DEB]
#   the package: TAVO_PACKAGE_DEB, else DEB, else built with scripts/package.sh.
#   TAVO_NSPAWN_TIME_LIMIT: seconds the boot may take, checks included (default 240), then the
#   container is stopped. TAVO_PACKAGE_TEST_KEEP=1 keeps the run's folder.
# Exits 77 (skipped) when not root or without systemd-nspawn.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (an overlay mount and systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (apt-get install systemd-container)"

src=$(realpath "$1")
version="$2"
deb="${TAVO_PACKAGE_DEB:-${3:-}}"
limit="${TAVO_NSPAWN_TIME_LIMIT:-240}"
here=$(dirname "$(realpath "$0")")
start=$SECONDS

# phase NAME: how long the last phase took (reported, never asserted).
phase_start=$SECONDS
phase() {
  echo "time $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

if [ -z "$deb" ]; then
  echo "no package given (TAVO_PACKAGE_DEB, or the CMake variable TAVO_PACKAGE_DEB): scripts/package.sh builds it"
  "$src/scripts/package.sh"
  deb="$src/build/package/varnel-tavo_${version}_amd64.deb"
  phase package
fi
if [ ! -f "$deb" ]; then
  echo "FAIL: the package $deb does not exist"
  exit 1
fi
deb=$(realpath "$deb")
echo "package: $deb"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

tree=$("$src/scripts/debian-tree.sh")
phase tree

work=$(mktemp -d "${TAVO_PACKAGE_TEST_TMP:-/var/tmp}/tavo-installed.XXXXXX")
machine="tavo-${work##*.}"
root="$work/root"
mounted=0
nspawn_pid=""
cleanup() {
  local rc=$?
  if [ -n "$nspawn_pid" ]; then
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [ "$mounted" = 1 ]; then umount "$root" || umount -l "$root" || true; fi
  # nspawn leaves this folder behind when /run is not a tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  if [ "${TAVO_PACKAGE_TEST_KEEP:-}" = 1 ]; then
    echo "kept: $work (the container's changes in upper/ when it was an overlay)"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The run's own root: an overlay on the cached tree, which stays untouched (a copy where the
# overlay cannot be mounted).
mkdir -p "$work/upper" "$work/overlay-work" "$root"
if mount -t overlay overlay -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>"$work/mount.log"; then
  mounted=1
else
  echo "no overlay here ($(cat "$work/mount.log")): copying the tree"
  rmdir "$root"
  cp -a --reflink=auto "$tree" "$root"
fi
phase root

mkdir -p "$root/opt/tavo-test" "$root/var/log/journal"
cp "$deb" "$root/opt/tavo-test/varnel-tavo.deb"
# The update to the next version, as the client would start it: the release's Linux installer
# around the same programs packaged under the next version (a second release build would double
# the cost; what the upgrade does to the package and its service is the same).
next=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
repack="$work/next"
dpkg-deb -R "$deb" "$repack"
sed -i "s/^Version: .*/Version: $next/" "$repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$repack" "$work/varnel-tavo_${next}_amd64.deb" >/dev/null
mkdir -p "$root/opt/tavo-test/update"
"$src/packaging/linux/make-update-installer.sh" "$work/varnel-tavo_${next}_amd64.deb" "$next" \
  "$root/opt/tavo-test/update/varnel-tavo-$next-atualizacao-linux.run"
echo "$next" >"$root/opt/tavo-test/next-version"
install -m 0755 "$here/installed_system_checks.sh" "$root/opt/tavo-test/checks.sh"
echo "$version" >"$root/opt/tavo-test/version"
cat >"$root/etc/systemd/system/tavo-checks.service" <<'EOF'
[Unit]
Description=Varnel Tavo package checks
After=multi-user.target VarnelTavoHelper.service
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/opt/tavo-test/checks.sh
StandardOutput=journal+console
EOF
ln -s /etc/systemd/system/tavo-checks.service "$root/etc/systemd/system/multi-user.target.wants/tavo-checks.service"

nspawn=(systemd-nspawn -q --register=no --keep-unit --machine="$machine" --private-network -D "$root")

# Installed before the boot, without a network: the tree must already hold every dependency, and
# the service must come up at boot from its enablement alone.
if ! "${nspawn[@]}" --pipe env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -o=Dpkg::Use-Pty=0 /opt/tavo-test/varnel-tavo.deb </dev/null >"$work/install.log" 2>&1; then
  tail -n 30 "$work/install.log"
  echo "FAIL install: apt-get install of the package in the tree failed (above; a dependency the tree lacks?" \
    "scripts/debian-tree.sh lists what it preinstalls)"
  exit 1
fi
echo "PASS install-offline"
phase install

"${nspawn[@]}" --boot --console=pipe </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
deadline=$((SECONDS + limit))
timed_out=0
while kill -0 "$nspawn_pid" 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    timed_out=1
    # A halt first (nspawn asks the container's systemd to power off), then the end.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    break
  fi
  sleep 0.2
done
boot_rc=0
wait "$nspawn_pid" || boot_rc=$?
nspawn_pid=""
phase boot-and-checks

results="$root/opt/tavo-test/out/results"
failed=0
passed=1  # install-offline
if [ -f "$results" ]; then
  while read -r line; do
    echo "$line"
    case "$line" in
      PASS*) passed=$((passed + 1)) ;;
      FAIL*) failed=$((failed + 1)) ;;
    esac
  done <"$results"
fi
problem=""
if [ "$timed_out" = 1 ]; then
  problem="the container did not power off within $limit s (TAVO_NSPAWN_TIME_LIMIT)"
elif ! grep -qx END "$results" 2>/dev/null; then
  problem="the checks did not run to their end (systemd-nspawn exited $boot_rc)"
fi
if [ -n "$problem" ] || [ "$failed" -ne 0 ]; then
  echo "--- the container's journal (end)"
  journalctl -D "$root/var/log/journal" -o short-monotonic --no-pager 2>&1 | tail -n 80 || true
  echo "--- systemd-nspawn's output"
  tail -n 20 "$work/console.log"
fi
[ -n "$problem" ] && echo "FAIL: $problem"
echo "installed system: $passed passed, $failed failed ($((SECONDS - start)) s)"
[ -z "$problem" ] && [ "$failed" -eq 0 ]
