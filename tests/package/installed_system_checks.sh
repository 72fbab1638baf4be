#!/usr/bin/env bash
# Runs inside the booted Debian container (a oneshot unit started at boot, see
# installed_system_test.sh), with the package installed before the boot. Writes one line per check
# to /opt/tavo-test/out/results ("PASS name", "FAIL name: why", "INFO name: text") and "END" once
# every check has run; the unit then powers the container off.
set -uo pipefail

here=/opt/tavo-test
out="$here/out"
deb="$here/varnel-tavo.deb"
tavo_version=$(cat "$here/version")
unit=VarnelTavoHelper.service
prefix=/usr/lib/varnel-tavo
client="$prefix/VarnelTavo"
sock=/run/varnel-tavo/helper.sock
data=/var/lib/varnel-tavo
log="$data/logs/helper.log"
results="$out/results"
failures=0

mkdir -p "$out"
: >"$results"
# What an administrator's shell has, not this unit's: a program that asks whether systemd started it
# must not take these checks for its service run.
unset INVOCATION_ID JOURNAL_STREAM SYSTEMD_EXEC_PID

pass() { echo "PASS $1" >>"$results"; }
fail() {
  echo "FAIL $1: $2" >>"$results"
  failures=$((failures + 1))
}
info() { echo "INFO $1: $2" >>"$results"; }
# One line of a command's output for a message: new lines shown as " | ".
oneline() { tr '\n' '|' <<<"$1" | sed 's/|$//; s/|/ | /g' | cut -c1-600; }

# expect NAME WANT GOT WHAT: GOT must be WANT.
expect() {
  if [ "$3" = "$2" ]; then pass "$1"; else fail "$1" "$4: expected '$2', got '$3'"; fi
}

# until_true SECONDS CMD...: runs CMD every 0.2 s until it succeeds or SECONDS have passed. A
# bounded wait for something systemd does in the background, not a measure of its speed.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

is_active() { [ "$(systemctl is-active "$unit")" = active ]; }
main_pid() { systemctl show -P MainPID "$unit"; }
socket_there() { [ -S "$sock" ]; }

# The installed client's own check of the helper: "pong" and 0, or the error and 1.
check_helper() { timeout 30 "${1:-$client}" --check-helper 2>&1; }
answers() { [ "$(check_helper)" = pong ]; }

# expect_answering NAME: the installed client gets "pong" (the helper may still be creating its
# socket: waited for, 15 s at most, so that a helper that never answers fails every such check
# within the run's time limit).
expect_answering() {
  if until_true 15 answers; then
    pass "$1"
  else
    local reply rc
    reply=$(check_helper)
    rc=$?
    fail "$1" "VarnelTavo --check-helper exited $rc: $(oneline "$reply")"
  fi
}

# helper_running: a process runs the installed helper's program (or what was it, before a remove:
# the link then ends in " (deleted)").
helper_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ "$(readlink "$exe" 2>/dev/null)" == "$prefix/VarnelTavoHelper"* ]] && return 0
  done
  return 1
}

# stat_is NAME PATH WANT: owner, group, mode and type of PATH.
stat_is() {
  expect "$1" "$3" "$(stat -c '%U:%G %a %F' "$2" 2>&1)" "$2"
}

# run NAME CMD...: CMD must succeed; its output is kept in out/NAME.log.
run() {
  local name="$1"
  shift
  if "$@" >"$out/$name.log" 2>&1; then
    pass "$name"
  else
    fail "$name" "'$*' exited $?: $(oneline "$(tail -n 8 "$out/$name.log")")"
  fi
}

apt_deb() { DEBIAN_FRONTEND=noninteractive apt-get -y -o=Dpkg::Use-Pty=0 "$@"; }

# --- after the boot: installed before it, so enabled and started by systemd itself
until_true 60 is_active
expect boot-unit-enabled enabled "$(systemctl is-enabled "$unit" 2>&1)" "systemctl is-enabled $unit"
expect boot-unit-active active "$(systemctl is-active "$unit" 2>&1)" "systemctl is-active $unit"
fragment=$(systemctl show -P FragmentPath "$unit")
if [ "$fragment" -ef "/usr/lib/systemd/system/$unit" ]; then
  pass boot-unit-from-package
else
  fail boot-unit-from-package "the unit loaded is '$fragment', not the package's /usr/lib/systemd/system/$unit"
fi

# --- files, and the socket with the owner and modes of docs/security.md
while read -r name path want; do
  stat_is "files-$name" "$path" "${want//_/ }"
done <<EOF
prefix $prefix root:root_755_directory
client $client root:root_755_regular_file
helper $prefix/VarnelTavoHelper root:root_755_regular_file
launcher /usr/bin/varnel-tavo root:root_777_symbolic_link
desktop-entry /usr/share/applications/br.com.varnel.Tavo.desktop root:root_644_regular_file
icon /usr/share/icons/hicolor/256x256/apps/varnel-tavo.png root:root_644_regular_file
metainfo /usr/share/metainfo/br.com.varnel.Tavo.metainfo.xml root:root_644_regular_file
EOF
if [ /usr/bin/varnel-tavo -ef "$client" ]; then
  pass files-launcher-target
else
  fail files-launcher-target "/usr/bin/varnel-tavo does not lead to $client"
fi
for program in "$client" "$prefix/VarnelTavoHelper" /usr/bin/varnel-tavo; do
  version=$(timeout 10 "$program" --version 2>&1)
  if grep -qF "$tavo_version" <<<"$version"; then
    pass "version-$(basename "$program")"
  else
    fail "version-$(basename "$program")" "'$program --version' does not name $tavo_version: $(oneline "$version")"
  fi
done
until_true 30 socket_there
stat_is socket-folder /run/varnel-tavo "root:root 755 directory"
stat_is socket "$sock" "root:root 666 socket"
# The data folder belongs to the helper's user and nobody else may write in it.
data_mode=$(stat -c '%U %a' "$data" 2>&1)
if [[ "$data_mode" =~ ^root\ [0-7][0-5][0-5]$ ]]; then
  pass data-folder
else
  fail data-folder "$data: expected owner root and no write for group or others, got '$data_mode'"
fi

# --- the caller check: the installed client is served, a copy of it elsewhere is not
expect_answering client-served
launcher_reply=$(check_helper /usr/bin/varnel-tavo)
expect launcher-served pong "$launcher_reply" "/usr/bin/varnel-tavo --check-helper"
# A desktop user is not root: the helper must still see and check the caller's process.
user_reply=$(timeout 30 setpriv --reuid=nobody --regid=nogroup --clear-groups "$client" --check-helper 2>&1)
expect user-served pong "$user_reply" "$client --check-helper as the user nobody"
mkdir -p /tmp/copy
cp "$client" /tmp/copy/VarnelTavo
refused=$(check_helper /tmp/copy/VarnelTavo)
refused_rc=$?
if [ "$refused_rc" -eq 1 ] && ! grep -q pong <<<"$refused"; then
  pass copy-refused
else
  fail copy-refused "a copy in /tmp exited $refused_rc with '$(oneline "$refused")' (expected 1, no pong)"
fi
info copy-refused-reply "$(oneline "$refused")"
# The helper writes its refusal before it closes the connection.
if grep -q 'chamador recusado (não é o programa instalado)' "$log" 2>/dev/null; then
  pass copy-refusal-logged
else
  fail copy-refusal-logged "$log has no 'chamador recusado' line: $(oneline "$(tail -n 5 "$log" 2>&1)")"
fi

# --- a helper killed outright is started again by systemd (Restart=on-failure)
old_pid=$(main_pid)
restarts_before=$(systemctl show -P NRestarts "$unit")
systemctl kill --signal=KILL "$unit"
restarted() { local pid; pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$old_pid" ] && is_active; }
if until_true 60 restarted; then
  pass kill-restarted
else
  fail kill-restarted "after SIGKILL of PID $old_pid: state $(systemctl is-active "$unit"), MainPID $(main_pid)"
fi
expect kill-restart-counted $((restarts_before + 1)) "$(systemctl show -P NRestarts "$unit")" "NRestarts"
expect_answering kill-answering

# --- an administrator's "install" of the packaged helper keeps the package's unit and adds the CA
ca_file=/usr/local/share/ca-certificates/varnel-internal-ca.crt
bundle=/etc/ssl/certs/ca-certificates.crt
# in_bundle: the internal CA (its first line of base64) is among the machine's trusted roots.
in_bundle() { [ -f "$ca_file" ] && grep -qxF "$(sed -n 2p "$ca_file")" "$bundle"; }
run admin-install timeout 60 "$prefix/VarnelTavoHelper" install
if [ -e "/etc/systemd/system/$unit" ]; then
  fail admin-install-no-etc-unit "/etc/systemd/system/$unit would shadow the package's unit"
else
  pass admin-install-no-etc-unit
fi
expect_answering admin-install-answering
if in_bundle; then pass admin-install-ca; else fail admin-install-ca "$ca_file is not in $bundle"; fi
ca_line=$(sed -n 2p "$ca_file" 2>/dev/null)
: "${ca_line:=no CA was installed}"
# Another helper may not take the package's service over.
mkdir -p /tmp/other
cp "$client" "$prefix/VarnelTavoHelper" /tmp/other/
other=$(timeout 60 /tmp/other/VarnelTavoHelper install 2>&1)
other_rc=$?
if [ "$other_rc" -ne 0 ] && grep -qF 'o pacote varnel-tavo já instala o serviço' <<<"$other"; then
  pass other-install-refused
else
  fail other-install-refused "/tmp/other/VarnelTavoHelper install exited $other_rc: $(oneline "$other")"
fi
expect_answering other-install-still-answering

# --- the unit as systemd reads it
run unit-verify systemd-analyze verify "/usr/lib/systemd/system/$unit"
[ -s "$out/unit-verify.log" ] && info unit-verify-output "$(oneline "$(cat "$out/unit-verify.log")")"
systemd-analyze security --no-pager "$unit" >"$out/security.log" 2>&1
info security "$(grep -o 'Overall exposure level.*' "$out/security.log" || oneline "$(tail -n 3 "$out/security.log")")"

# --- the same package installed again over the running service
pid_before=$(main_pid)
run reinstall-running apt_deb install --reinstall "$deb"
expect reinstall-active active "$(systemctl is-active "$unit" 2>&1)" "after the reinstall"
expect_answering reinstall-answering
info reinstall-pid "before $pid_before, after $(main_pid)"

# --- remove: the service stopped and gone, the data kept
run remove apt_deb remove varnel-tavo
expect remove-inactive inactive "$(systemctl is-active "$unit" 2>&1)" "systemctl is-active after the remove"
helper_gone() { ! helper_running; }
if until_true 30 helper_gone; then
  pass remove-no-process
else
  fail remove-no-process "a process still runs $prefix/VarnelTavoHelper after the remove"
fi
while read -r name gone; do
  if [ -e "$gone" ] || [ -L "$gone" ]; then fail "remove-gone-$name" "$gone is still there"; else pass "remove-gone-$name"; fi
done <<EOF
unit /usr/lib/systemd/system/$unit
programs $prefix
launcher /usr/bin/varnel-tavo
EOF
enabled_after=$(systemctl is-enabled "$unit" 2>&1)
if [ "$enabled_after" = enabled ]; then fail remove-not-enabled "still enabled after the remove"; else pass remove-not-enabled; fi
info remove-unit-state "is-enabled: $enabled_after; /run/varnel-tavo: $(find /run/varnel-tavo -mindepth 1 -printf '%f ' 2>&1)"
if [ -f "$log" ]; then pass remove-keeps-data; else fail remove-keeps-data "$log is gone after a remove (only purge removes $data)"; fi

# --- purge: the data folder and every trace of the unit gone
run purge apt_deb purge varnel-tavo
if [ -e "$data" ]; then fail purge-data-gone "$data is still there after the purge"; else pass purge-data-gone; fi
if [ -e "$ca_file" ]; then fail purge-ca-gone "$ca_file is still there after the purge"; else pass purge-ca-gone; fi
if grep -qF "$ca_line" "$bundle"; then fail purge-ca-untrusted "$bundle still holds the internal CA"; else pass purge-ca-untrusted; fi
expect purge-not-installed "" "$(dpkg-query -W -f='${db:Status-Status}' varnel-tavo 2>/dev/null | grep -v not-installed)" \
  "dpkg status after the purge"
traces=$(find /etc/systemd/system -name "$unit" -o -lname "*$unit" 2>/dev/null | tr '\n' ' ')
expect purge-no-unit-traces "" "$traces" "links or masks of $unit in /etc/systemd/system"
systemctl daemon-reload
expect purge-unit-not-found not-found "$(systemctl show -P LoadState "$unit")" "LoadState after the purge"

# --- a fresh install on the running system: started at once, no reboot
run install-running apt_deb install "$deb"
if until_true 30 is_active; then pass install-running-active; else fail install-running-active "not active after the install: $(systemctl is-active "$unit")"; fi
expect install-running-enabled enabled "$(systemctl is-enabled "$unit" 2>&1)" "systemctl is-enabled after the install"
expect_answering install-running-answering

# --- the update installer, run as root (no elevation asked), upgrades to the next version
next_version=$(cat "$here/next-version")
installer=$(ls "$here"/update/*.run)
pid_before=$(main_pid)
run update-installer env -u TAVO_UPDATE_PARENT_PID "$installer"
expect update-version "$next_version" "$(dpkg-query -W -f='${Version}' varnel-tavo 2>&1)" "dpkg version after the update"
expect update-recorded "versão $next_version instalada" "$(tail -n 1 "$here/update/instalador-registro.txt" 2>&1)" \
  "the installer's record"
restarted_by_update() { local pid; pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$pid_before" ] && is_active; }
if until_true 30 restarted_by_update; then
  pass update-service-restarted
else
  fail update-service-restarted "MainPID $(main_pid) (before: $pid_before), state $(systemctl is-active "$unit")"
fi
expect_answering update-answering

journalctl -b --no-pager -o short-monotonic >"$out/journal.log" 2>&1
cp "$log" "$out/helper.log" 2>/dev/null
echo END >>"$results"
[ "$failures" -eq 0 ]
