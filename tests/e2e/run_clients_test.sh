#!/usr/bin/env bash
# scripts/run's clients on an installation of their own (a copy of scripts/ in a folder of its own,
# so that its var/ is the test's): two client runs started at once, in two folders of one system,
# each get an Xvfb of their own that lets in only the holders of its cookie; `scripts/stack down`
# ends only the servers and leaves a client running; `scripts/run stop` ends the clients (each
# quitting by itself on SIGTERM) and then the servers, leaves a process that a stale pid file
# names alone, and leaves no pid file behind.
# Usage: run_clients_test.sh PATH-OF-scripts BUILD-BIN-DIR
set -euo pipefail
scripts=$1
bin=$2
top=$(mktemp -d /tmp/kvrun-XXXXXX)
mkdir "$top/scripts"
cp -p "$scripts"/run "$scripts"/clients "$scripts"/stack "$top/scripts/"
var=$top/var
other=$top/other
# A port base of its own, taken as the tests' stacks take theirs (a lock file per base).
base=0
for ((i = 0; i < 51; i++)); do
  b=$((20000 + ((RANDOM + i) % 51) * 250))
  exec {lock}>"/tmp/korvu-stack-$b.lock"
  if flock -n "$lock"; then base=$b; break; fi
  exec {lock}>&-
done
[[ $base -gt 0 ]] || { echo "FAIL: every stack port base is taken"; exit 1; }
sleeper=""
cleanup() {
  "$top/scripts/clients" "$var" stop >/dev/null 2>&1 || true
  "$top/scripts/clients" "$other" stop >/dev/null 2>&1 || true
  "$scripts/stack" down --root "$var" >/dev/null 2>&1 || true
  [[ -n "$sleeper" ]] && kill "$sleeper" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }
pid_of() { [[ -f "$1" ]] && cut -d' ' -f1 "$1" || true; }
wait_gone() {
  for _ in $(seq 1 300); do alive "$1" || return 0; sleep 0.1; done
  return 1
}

out=$("$scripts/stack" up --bin "$bin" --root "$var" --port-base "$base" 2>&1) || { echo "FAIL: up: $out"; exit 1; }
[[ -x "$var/korvu/bin/korvu" ]] || { echo "FAIL: no client program in the install tree"; exit 1; }
# A second folder of the same system: its own clients and their own display.
mkdir -p "$other"
ln -s "$var/korvu" "$other/korvu"
ln -s "$var/demo-accounts.txt" "$other/demo-accounts.txt"

# ---- two runs at once: two displays, each for its own user only ----
env -u DISPLAY -u WAYLAND_DISPLAY "$top/scripts/clients" "$var" 1 >"$top/one.log" 2>&1 &
one=$!
env -u DISPLAY -u WAYLAND_DISPLAY "$top/scripts/clients" "$other" 1 >"$top/two.log" 2>&1 &
two=$!
wait "$one" || fail "the first run: $(cat "$top/one.log")"
wait "$two" || fail "the second run: $(cat "$top/two.log")"
d1=$(cat "$var/clients/xvfb.display" 2>/dev/null || true)
d2=$(cat "$other/clients/xvfb.display" 2>/dev/null || true)
x1=$(pid_of "$var/clients/xvfb.pid")
x2=$(pid_of "$other/clients/xvfb.pid")
[[ -n "$d1" && -n "$d2" && "$d1" != "$d2" ]] || fail "the two runs share a display ($d1, $d2)"
alive "$x1" && alive "$x2" && [[ "$x1" != "$x2" ]] || fail "not two live Xvfb ($x1, $x2)"
for pair in "$d1 $var" "$d2 $other"; do
  set -- $pair
  XAUTHORITY=$2/clients/xvfb.auth timeout 20 xdpyinfo -display "$1" >/dev/null 2>&1 \
    || fail "display $1 refuses its own cookie"
  XAUTHORITY=/dev/null timeout 20 xdpyinfo -display "$1" >/dev/null 2>&1 && fail "display $1 lets in anyone"
  [[ "$(stat -c %a "$2/clients/xvfb.auth")" == 600 ]] || fail "the cookie file of $1 is readable by others"
done
for d in "$d1" "$d2"; do
  (exec 3<>"/dev/tcp/127.0.0.1/$((6000 + ${d#:}))") 2>/dev/null && fail "the Xvfb of $d listens on TCP"
done
"$top/scripts/clients" "$other" stop >/dev/null
wait_gone "$x2" || fail "the second run's Xvfb did not stop"
alive "$x1" || fail "stopping the second run ended the first run's display"

# ---- stack down ends servers only ----
c1=$(pid_of "$var/clients/1/korvu.pid")
alive "$c1" || fail "the client did not start: $(cat "$var/clients/1/korvu.log" 2>/dev/null)"
"$top/scripts/stack" down --root "$var" >/dev/null || fail "stack down"
alive "$c1" || fail "stack down ended a client"
# Servers again for run stop; a stale pid file of a client 2 names another live process.
out=$("$scripts/stack" up --bin "$bin" --root "$var" --port-base "$base" 2>&1) || { echo "FAIL: up: $out"; exit 1; }
sleep 300 &
sleeper=$!
mkdir -p "$var/clients/2"
echo "$sleeper 1" >"$var/clients/2/korvu.pid"

# ---- run stop: the clients first, each by itself, then the servers ----
"$top/scripts/run" stop >"$top/stop.log" 2>&1 || fail "run stop: $(cat "$top/stop.log")"
alive "$c1" && fail "run stop left the client running"
grep -q 'asked to stop; signing out and quitting' "$var/clients/1/korvu.log" \
  || fail "the client did not quit by itself: $(tail -5 "$var/clients/1/korvu.log")"
alive "$sleeper" || fail "run stop killed the process a stale pid file named"
alive "$x1" && fail "run stop left the Xvfb running"
left=$(find "$var/clients" -name '*.pid' 2>/dev/null)
[[ -z "$left" ]] || fail "pid files left: $left"
"$top/scripts/stack" ports --root "$var" 2>/dev/null | while read -r name port; do
  [[ -n "$port" && "$name" != p2p-udp ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && echo "$name"
done | grep -q . && fail "a server still listens after run stop"
[[ $status -eq 0 ]] && echo "ok"
exit $status
