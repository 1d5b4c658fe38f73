#!/usr/bin/env bash
# scripts/stack's files that hold the database password: the database client's option file is mode
# 0600 while it lives, and a run interrupted while the client waits (its whole process group told to end,
# as Ctrl+C or a stopped test does) leaves none behind. The database here is a port that accepts
# and never answers, so the client waits until the run is ended.
# Usage: stack_private_files_test.sh PATH-OF-scripts/stack
set -euo pipefail
stack=$1
root=$(mktemp -d /tmp/kvprivate-XXXXXX)
listener=""
run=""
cleanup() {
  [[ -n "$run" ]] && kill -KILL -- "-$run" 2>/dev/null || true
  [[ -n "$listener" ]] && kill "$listener" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

port_file="$root/port"
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c)
' "$port_file" &
listener=$!
for ((i = 0; i < 100; i++)); do [[ -s "$port_file" ]] && break; sleep 0.1; done
[[ -s "$port_file" ]] || { echo "FAIL: the silent listener did not start"; exit 1; }

mkdir -p "$root/korvu/config"
(umask 077; printf '[db]\nhost=127.0.0.1\nport=%s\nuser=korvu\npswd=not-a-real-password\ndb=korvu\n' \
  "$(cat "$port_file")" >"$root/korvu/config/svrconfig.ini")

setsid "$stack" sql --root "$root" --query "select 1" >"$root/sql.out" 2>&1 &
run=$!
opt=""
for ((i = 0; i < 100; i++)); do
  opt=$(find "$root" -maxdepth 1 -name '.db-client.*' -print -quit)
  [[ -n "$opt" ]] && break
  sleep 0.1
done
[[ -n "$opt" ]] || { echo "FAIL: no option file while the client waits"; cat "$root/sql.out"; exit 1; }
mode=$(stat -c %a "$opt")
[[ "$mode" == 600 ]] || { echo "FAIL: the option file is mode $mode"; exit 1; }

kill -TERM -- "-$run"
for ((i = 0; i < 100; i++)); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$run" 2>/dev/null; then echo "FAIL: the interrupted run did not end"; exit 1; fi
run=""
left=$(find "$root" -maxdepth 3 \( -name '.db-client.*' -o -name 'svrconfig.ini.tmp.*' \) -print)
[[ -z "$left" ]] || { echo "FAIL: password files left behind: $left"; exit 1; }
echo "PASS"
