#!/usr/bin/env bash
# The layout check: only lines changed since the merge base with main are held to .clang-format.
# A tree whose old lines are badly laid out passes while its changes are laid out well; each
# planted badly laid out change fails, naming its file, and passes after --fix.
# Usage: check_layout_test.sh PATH-OF-scripts/check
set -euo pipefail
check=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
style=$(cd "$(dirname "$check")/.." && pwd)/.clang-format
tree=$(mktemp -d /tmp/kvlayout-XXXXXX)
trap 'rm -rf "$tree"' EXIT
cd "$tree"
git init -q -b main
git config user.name test
git config user.email test@localhost
cp "$style" .clang-format
mkdir -p platform server
printf 'int old_one( int a ){return a;}\n\nint kept(int b) { return b; }\n' >platform/a.cpp
printf '#pragma once\nint kept(int b);\n' >server/b.h
git add -A
git commit -q -m base
git checkout -q -b work
printf '\nint added(int c) { return c; }\n' >>platform/a.cpp
git commit -q -am "a change laid out well"
"$check" --root "$tree" >/dev/null || { echo "FAIL: well laid out changes next to old badly laid out lines were refused"; exit 1; }
echo "ok: old lines left alone, changed lines laid out well pass"

status=0
while IFS='|' read -r how file text; do
  head=$(git rev-parse HEAD)
  printf '%b' "$text" >>"$file"
  if [[ $how == committed ]]; then git add -A && git commit -q -m planted; fi
  if out=$("$check" --root "$tree" 2>&1); then
    echo "FAIL: $how $file with $text passed"; status=1
  elif ! grep -q "^--- $file" <<<"$out"; then
    echo "FAIL: $how $file with $text: the file is not named: $out"; status=1
  elif ! "$check" --root "$tree" --fix >/dev/null || ! "$check" --root "$tree" >/dev/null; then
    echo "FAIL: $how $file with $text: --fix did not lay it out"; status=1
  elif ! grep -qF 'int old_one( int a ){return a;}' platform/a.cpp; then
    echo "FAIL: $how $file with $text: --fix touched a line nobody changed"; status=1
  else
    echo "ok: $how $file: $text refused, then laid out by --fix"
  fi
  git reset -q --hard "$head"
  git clean -q -fd
done <<'ROWS'
uncommitted|platform/a.cpp|int bad( int x ){ return x; }\n
committed|server/b.h|int   spaced(int  y);\n
untracked|server/c.cpp|int  fresh() {return 1;}\n
ROWS
exit $status
