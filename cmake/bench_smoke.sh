#!/usr/bin/env bash
# bench_smoke.sh NAME "FIELD FIELD ..." PROGRAM [ARGS...]: runs a benchmark program at a small size
# as a test (korvu_bench in cmake/korvu.cmake). Passes when the program ends with 0, its last line
# of standard output is its result line ("NAME key=value ..." or "NAME_mode key=value ...") and the line holds every
# field: "key=value" compares as text, "key>=number" and "key<=number" as numbers.
set -uo pipefail
name=$1 checks=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" | tee "$out"
rc=${PIPESTATUS[0]}
if [[ $rc -ne 0 ]]; then
  echo "bench_smoke: $name ended with $rc" >&2
  exit 1
fi
line=$(grep -v '^[[:space:]]*$' "$out" | tail -n 1)
if [[ ! "$line" =~ ^${name}(_[A-Za-z0-9_]+)?\  ]]; then
  echo "bench_smoke: $name printed no result line; its last line: $line" >&2
  exit 1
fi
declare -A got=()
for word in $line; do
  [[ "$word" == *=* ]] && got[${word%%=*}]=${word#*=}
done
failed=0
for check in $checks; do
  if [[ "$check" =~ ^([A-Za-z0-9_]+)(\>=|\<=|=)(.+)$ ]]; then
    key=${BASH_REMATCH[1]} op=${BASH_REMATCH[2]} want=${BASH_REMATCH[3]}
  else
    echo "bench_smoke: $name: the check '$check' is not key=value, key>=number or key<=number" >&2
    exit 2
  fi
  if [[ -z "${got[$key]+x}" ]]; then
    echo "bench_smoke: $name: the result line has no field $key" >&2
    failed=1
    continue
  fi
  have=${got[$key]}
  case "$op" in
    =) ok=$([[ "$have" == "$want" ]] && echo 1 || echo 0) ;;
    '>=') ok=$(awk -v a="$have" -v b="$want" 'BEGIN { print (a + 0 >= b + 0) ? 1 : 0 }') ;;
    '<=') ok=$(awk -v a="$have" -v b="$want" 'BEGIN { print (a + 0 <= b + 0) ? 1 : 0 }') ;;
  esac
  if [[ "$ok" != 1 ]]; then
    echo "bench_smoke: $name: $key=$have, wanted $key$op$want" >&2
    failed=1
  fi
done
exit $failed
