#!/usr/bin/env bash
# The demo: installs what is needed, builds, starts the stand-in company server on this machine's
# loopback as the company server, starts the helper service, and starts the client with a policy that
# pins the server name to it. On the person's display when there is one, else under Xvfb with
# screenshots. Everything it writes lives in build/demo/ (the root helper in a root-owned folder under
# /tmp, removed at the end); Ctrl+C (or closing the client with "Sair")
# ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-deps.sh
scripts/build.sh debug >/dev/null

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/programdata/Varnel/Tavo" "$demo/roaming" "$demo/local" "$demo/config" "$demo/run"
chmod 700 "$demo/run"
bin="$root/build/debug"

# The company server name pinned to loopback; no cloud and no autostart entry for a demo.
cat > "$demo/programdata/Varnel/Tavo/policy.json" <<JSON
{"server_ip": "127.0.0.1", "enable_cloud": false, "autostart": false, "lock_autostart": false}
JSON

pids=()
cleanup() {
  for pid in "${pids[@]}"; do $SUDO kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The stand-in server answers as tavo.varnel.lan on port 443 (root, or sudo, for the port).
$SUDO "$bin/tools/devserver/tavo-devserver" --listen 127.0.0.1 --port 443 --control-port 0 \
  --ready-file "$demo/devserver.ready" >"$demo/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/devserver.ready" ] && break; sleep 0.1; done
[ -s "$demo/devserver.ready" ] || { echo "o servidor de demonstração não subiu:"; cat "$demo/devserver.log"; exit 1; }
echo "servidor da empresa (demonstração): https://tavo.varnel.lan/ em 127.0.0.1:443"

# The helper service, when this build has it. Running as root, it serves only a client that root
# owns in a folder only root can change, and writes only into a data folder of its own that only
# root can change: both programs are installed into such a folder for the demo.
client="$bin/helper/src/VarnelTavo"
if [ -x "$bin/helper/src/VarnelTavoHelper" ]; then
  installed=$($SUDO mktemp -d /tmp/varnel-tavo-demo.XXXXXX)
  cleanup_installed() { $SUDO rm -rf "$installed"; }
  trap 'cleanup; cleanup_installed' EXIT INT TERM
  $SUDO chmod 755 "$installed"
  $SUDO install -m 0755 "$bin/helper/src/VarnelTavoHelper" "$client" "$installed/"
  $SUDO install -d -m 0755 "$installed/data"
  client="$installed/VarnelTavo"
  $SUDO env ProgramData="$installed/data" "$installed/VarnelTavoHelper" --console >"$demo/helper.log" 2>&1 &
  pids+=($!)
  echo "serviço auxiliar: $installed/VarnelTavoHelper --console (dados em $installed/data)"
fi

export ProgramData="$demo/programdata" APPDATA="$demo/roaming" LOCALAPPDATA="$demo/local"
export XDG_CONFIG_HOME="$demo/config" XDG_RUNTIME_DIR="$demo/run"
# The update server is the devserver's cloud site: "Procurar atualização" on the demo page reaches it.
export TAVO_UPDATE_CONNECT_TO_FOR_TEST="127.0.0.1:443"
# Its installer is the real one; only the step that would install its package as root on this machine
# is stood in for, recording the command in $demo/elevacao.txt.
export TAVO_UPDATE_ELEVATION_FOR_TEST="$PWD/tests/support/elevation-standin.sh" TAVO_ELEVATION_RECORD="$demo/elevacao.txt"
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
export QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -n "${DISPLAY:-}" ]; then
  echo "abrindo o Varnel Tavo na sua tela; feche pelo ícone da bandeja (\"Sair\") para terminar"
  "$client" &
  client=$!
  node --no-warnings scripts/demo-watch.mjs "$port" "$demo/screenshots" || true
  echo "capturas em $demo/screenshots"
  wait "$client" || true
else
  echo "sem tela: o Varnel Tavo roda num Xvfb e as capturas ficam em $demo/screenshots"
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
  Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
  DISPLAY=":$(cat "$demo/display")"
  export DISPLAY CLIENT="$client" PORT="$port" DEMO="$demo"
  # A window manager, so that the toasts stack above the other windows as on a desktop.
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  # No desktop session either: a private keyring holds the device's secrets for the demo.
  # shellcheck disable=SC2016 # the inner shell expands them
  scripts/with-keyring.sh bash -c '
    "$CLIENT" >"$DEMO/client.out" 2>&1 &
    client=$!
    node --no-warnings scripts/demo-watch.mjs "$PORT" "$DEMO/screenshots" --enrol --toasts || true
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true'
  echo "registro do cliente: $demo/local/Varnel/Tavo/logs/app.log"
fi
