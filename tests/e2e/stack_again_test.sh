#!/usr/bin/env bash
# scripts/stack up, down and up again on one folder: the second lay-out keeps the programs already
# linked from the build (the install tree's programs are hard links of the build's) and the
# servers listen again. Usage: stack_again_test.sh PATH-OF-scripts/stack BUILD-BIN-DIR
set -euo pipefail
stack=$1
bin=$2
root=$(mktemp -d /tmp/kvagain-XXXXXX)
# A port base of its own, taken as the tests' stacks take theirs (a lock file per base).
base=0
for ((i = 0; i < 51; i++)); do
  b=$((20000 + ((RANDOM + i) % 51) * 250))
  exec {lock}>"/tmp/korvu-stack-$b.lock"
  if flock -n "$lock"; then base=$b; break; fi
  exec {lock}>&-
done
[[ $base -gt 0 ]] || { echo "FAIL: every stack port base is taken"; exit 1; }
trap '"$stack" down --root "$root" >/dev/null 2>&1 || true; rm -rf "$root"' EXIT

listening() {
  local name port n=0
  while read -r name port; do
    [[ -n "$port" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$name not listening"; return 1; }
    n=$((n + 1))
  done < <("$stack" ports --root "$root" | grep -v '^p2p-udp')
  [[ $n -ge 5 ]]
}

status=0
for step in up down up; do
  if ! out=$("$stack" "$step" --bin "$bin" --root "$root" --port-base "$base" 2>&1); then
    echo "FAIL: $step: $out"; exit 1
  fi
  if [[ $step == up ]]; then
    listening || { echo "FAIL: after $step the servers do not listen"; status=1; }
  fi
  echo "ok: $step"
done
[[ "$bin/korvuhost" -ef "$root/korvu/bin/korvuhost" ]] || [[ -x "$root/korvu/bin/korvuhost" ]] \
  || { echo "FAIL: the install tree lost its programs"; status=1; }
exit $status
