#!/usr/bin/env bash
# The console in a real browser: a VTXServer with a home of its own and a VTXWorker for one
# station, then one scenario (Playwright driving the system's chromium) against them.
# Screenshots land in BUILD/console-screenshots. Exit 77 (skipped) without node, npm or chromium.
# The scenario learns the server's home (its catalog, its lock files) and process id from
# VTX_SERVER_HOME and VTX_SERVER_PID, the programs' folder from VTX_BIN.
# Usage: run_browser_test.sh BUILD_DIR SOURCE_DIR [SCENARIO], SCENARIO a file of tests/console
# (console_browser_test.mjs when missing).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scenario=${3:-console_browser_test.mjs}
bin=$build/bin

for tool in node npm chromium; do
  if ! command -v "$tool" >/dev/null; then
    echo "POMINIĘTO: brak programu $tool (scripts/setup instaluje nodejs, npm i chromium)"
    exit 77
  fi
done
modules=$build/console-node
mkdir -p "$modules"
# Scenarios run side by side: one installs, the others wait for it.
exec 9>"$modules/.install.lock"
flock 9
if [ ! -d "$modules/node_modules/playwright-core" ]; then
  # Only the library: the browser is the system's chromium.
  if ! (cd "$modules" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund \
          --loglevel=error playwright-core@1 >/dev/null); then
    echo "POMINIĘTO: nie można zainstalować playwright-core z npm"
    exit 77
  fi
fi
flock -u 9

work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-console-XXXXXX")
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
server_port=$(free_port)
console_port=$(free_port)
station=KONSOLA1
password='Hasło konsoli 1'

mkdir -p "$work/server" "$work/worker" "$work/sample/Dokumenty"
printf 'Umowa najmu biura.\n' > "$work/sample/Dokumenty/umowa.txt"
seq 1 5000 > "$work/sample/Dokumenty/spis.txt"
"$bin/vtxtool" catalog create "$work/server" >/dev/null
printf '[Server]\nListenAddress=127.0.0.1\nPort=%s\n[Console]\nPort=%s\nWebRoot=%s/web\n' \
  "$server_port" "$console_port" "$source" > "$work/server/VTXServer.ini"
tool() { "$bin/vtxtool" "$@" --catalog "$work/server"; }
tool store set "$work/store" >/dev/null
tool station add "$station" --include "$work/sample" --task PIERWSZA >/dev/null
printf '%s\n' "$password" | tool console password >/dev/null
# Texts from the catalog and the log that would run as markup if a page ever took them as such.
sqlite3 "$work/server/VTXDataBase.abs" <<SQL
-- 2 MB/s: the progress window's backup runs long enough for several of the worker's progress lines,
-- which come once a second while it moves.
UPDATE CON SET SpeedLimit = 16000 WHERE NAME = '$station';
UPDATE CON SET DESCRIPT = '<img src=x onerror="window.__injected=1">Biuro <b>główne</b>' WHERE NAME = '$station';
INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT, TASKNAME, LOGTYPE)
  VALUES ('$station', julianday('now', 'localtime') - 2415018.5, 3000,
          'Plik <script>window.__injected=2</script> pominięty', '', 0);
SQL
printf '[CONNECTION]\nHOST=127.0.0.1\nPORT=%s\nSETCLOCK=0\nVIRTUALNAME=%s\nRECONNECTINTERVAL=200\n' \
  "$server_port" "$station" > "$work/worker/VTXWorker.ini"

VTX_SERVER_HOME=$work/server "$bin/VTXServer" >"$work/server.out" 2>&1 &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1 100); do
  grep -q "Konsola: http" "$work/server.out" && break
  sleep 0.1
done
VTX_WORKER_HOME=$work/worker "$bin/VTXWorker" >"$work/worker.out" 2>&1 &
pids+=($!)

mkdir -p "$build/console-screenshots"
status=0
NODE_PATH=$modules/node_modules \
  VTX_CONSOLE_URL="http://127.0.0.1:$console_port/" VTX_CONSOLE_PASSWORD=$password \
  VTX_STATION=$station VTX_SAMPLE=$work/sample VTX_SCREENSHOTS=$build/console-screenshots \
  VTX_SERVER_HOME=$work/server VTX_SERVER_PID=$server_pid VTX_BIN=$bin \
  VTX_WORKER_HOME=$work/worker \
  VTX_TOOL=$bin/vtxtool VTX_STORE=$work/store \
  VTX_CHROMIUM=$(command -v chromium) \
  node "$source/tests/console/$scenario" || status=$?
# The server must still stop cleanly with the console's connections just closed.
# (A scenario may have ended it already, from the console.)
kill -TERM "$server_pid" 2>/dev/null || true
server_status=0
wait "$server_pid" || server_status=$?
if [ "$server_status" -ne 0 ]; then
  echo "VTXServer zakończył się kodem $server_status"
  status=1
fi
clear_log=$(sqlite3 "$work/server/VTXDataBase.abs" 'SELECT CLEARLOG FROM SETTINGS')
if [ "$scenario" = console_browser_test.mjs ] && [ "$status" -eq 0 ] && [ "$clear_log" != 1 ]; then
  echo "\"Wyczyść\" nie zaznaczył czyszczenia dziennika przy następnym uruchomieniu (CLEARLOG=$clear_log)"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- VTXServer:"; tail -40 "$work/server.out"
  echo "--- VTXWorker:"; tail -20 "$work/worker.out"
fi
exit "$status"
