#!/usr/bin/env bash
# The message-parameter check: a clean tree passes; a pointer read out of a raw message parameter
# or a message passed on by its raw parts, planted in client code, fails and is named; the same in
# client/platform/ (where the typed numbers live) or in a tests/ folder passes.
# Usage: check_messages_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,client/platform,client/shell/tests,client/conversation/chat}
echo 'int a();' >"$tree/platform/a.h"
echo 'void f(TMessage& m) { on_user(KVM_USER_REMOVED.wparam(m)); forward(h, m); }' >"$tree/client/shell/main.cpp"
echo 'void g() {}' >"$tree/client/conversation/chat/chat.h"
echo 'T* p(TMessage& m) { PostMessage(h, m.Msg, m.WParam, m.LParam); return reinterpret_cast<T*>(m.WParam); }' \
  >"$tree/client/platform/typed.h"
echo 'void t(TMessage& m) { SendMessage(h, m.Msg, m.WParam, m.LParam); auto* r = reinterpret_cast<R*>(m.LParam); }' \
  >"$tree/client/shell/tests/fake.cpp"
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree (raw reads only in client/platform and tests) was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
client/shell/main.cpp|void h(TMessage& m) { open_card(reinterpret_cast<tag_user_data*>(m.WParam)); }
client/shell/main.cpp|void h(TMessage& Message) { auto* r = reinterpret_cast<const R*>(Message.LParam); }
client/conversation/chat/chat.h|inline void i(TMessage& m) { if (h) PostMessage(h, m.Msg, m.WParam, m.LParam); }
client/conversation/chat/chat.h|inline void i(TMessage& msg) { SendMessage(owner(), msg.Msg, msg.WParam,  msg.LParam); }
ROWS
