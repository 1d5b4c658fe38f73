#!/usr/bin/env bash
# scripts/stack trusts a pid file only for the process it was written for: a guard or database pid
# file whose number now belongs to another program (another start time) leaves that program
# alone on "down", and one with the right start time is stopped. The layout makes every
# configuration file private under the user's own mask (077) and the password file under a
# looser one (022).
# Usage: stack_pidfile_test.sh PATH-OF-scripts/stack
set -euo pipefail
stack=$1
root=$(mktemp -d /tmp/kvpidfile-XXXXXX)
others=()
cleanup() {
  for p in "${others[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
start_of() { local s; s=$(cat "/proc/$1/stat"); s=${s##*) }; set -- $s; echo "${20}"; }
gone() { local i; for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }

# Two programs that are not ours hold the numbers the pid files name.
sleep 600 &
guard=$!
sleep 600 &
db=$!
others=("$guard" "$db")
inst=$root/stale/korvu
mkdir -p "$inst/services/Korvu_Server_Defend_Process" "$root/stale/korvu-db"
echo "$guard 1" >"$inst/services/Korvu_Server_Defend_Process/pid"
echo "$db" >"$root/stale/korvu-db/mysqld.pid"
echo "$db 1" >"$root/stale/korvu-db/mysqld.start"
"$stack" down --root "$root/stale" >"$root/down1.out" 2>&1 || fail "down: $(cat "$root/down1.out")"
kill -0 "$guard" 2>/dev/null || fail "a stale guard pid file ended another program"
kill -0 "$db" 2>/dev/null || fail "a stale database pid file ended another program"
# A database pid file with no start noted is trusted only for a server of this data folder.
rm "$root/stale/korvu-db/mysqld.start"
"$stack" down --root "$root/stale" >"$root/down2.out" 2>&1 || fail "down: $(cat "$root/down2.out")"
kill -0 "$db" 2>/dev/null || fail "a database pid file without its start time ended another program"

# The same files with the processes' start times are trusted.
echo "$guard $(start_of "$guard")" >"$inst/services/Korvu_Server_Defend_Process/pid"
echo "$db $(start_of "$db")" >"$root/stale/korvu-db/mysqld.start"
"$stack" down --root "$root/stale" >"$root/down3.out" 2>&1 || fail "down: $(cat "$root/down3.out")"
gone "$guard" || fail "the guard its pid file names was not stopped"
gone "$db" || fail "the database its pid file names was not stopped"

# The layout's files under the user's mask, and the password file private under any mask.
bin=$root/bin
mkdir -p "$bin"
printf '#!/bin/sh\nexit 0\n' >"$bin/korvuhost"
chmod 755 "$bin/korvuhost"
(umask 077; "$stack" layout --root "$root/tight" --bin "$bin" >"$root/layout1.out" 2>&1) ||
  fail "layout: $(cat "$root/layout1.out")"
loose=$(find "$root/tight/korvu/config" -type f -perm /077 -printf '%p %m\n')
[[ -z "$loose" ]] || fail "files opened to others under the mask 077: $loose"
(umask 022; "$stack" layout --root "$root/open" --bin "$bin" >"$root/layout2.out" 2>&1) ||
  fail "layout: $(cat "$root/layout2.out")"
mode=$(stat -c %a "$root/open/korvu/config/svrconfig.ini")
[[ "$mode" == 600 ]] || fail "svrconfig.ini is mode $mode under the mask 022"
echo "PASS"
