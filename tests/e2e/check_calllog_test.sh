#!/usr/bin/env bash
# The call-log check: a clean tree passes; a call of note_pending or note_stand_in planted in
# production code of client/ or server/ fails and is named; the same call in a tests/ folder passes.
# Usage: check_calllog_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,client/shell/tests,client/conversation/chat,server/kernel/tests}
echo 'int a();' >"$tree/platform/a.h"
echo 'void f() {}' >"$tree/client/shell/main.cpp"
echo 'void g() {}' >"$tree/client/conversation/chat/chat.h"
echo 'void k() {}' >"$tree/server/kernel/k.cpp"
echo 'void t() { note_pending("fake"); note_stand_in("fake"); }' >"$tree/client/shell/tests/fake.cpp"
echo 'void u() { note_pending("fake"); }' >"$tree/server/kernel/tests/fake.cpp"
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree (calls only in tests/) was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
client/shell/main.cpp|void h() { note_pending("show_form"); }
client/conversation/chat/chat.h|inline void i() { note_pending ("clip"); }
server/kernel/k.cpp|void j(P* p) { p->note_stand_in("handler"); }
ROWS
