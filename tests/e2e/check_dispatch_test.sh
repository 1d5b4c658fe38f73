#!/usr/bin/env bash
# The dispatch check: a tree whose servers reach handlers through row tables passes, and so do a
# switch over a command that only picks a layout and a switch over something else that calls
# handlers; a switch over a command that calls a handler in server code fails and is named; the
# same switch in a tests/ folder passes.
# Usage: check_dispatch_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,server/gate/tests,server/kernel,server/pump}
echo 'int a();' >"$tree/platform/a.h"
cat >"$tree/server/gate/gate.cpp" <<'CODE'
const std::vector<tag_gate_row> kRows = {
    {kCmdLogin, &W::on_sign_in, "any connection", "sign-in"},
};
void W::dispatch(uint32_t command, tag_iocp_node* node) {
  const tag_gate_row* row = index.find(command);
  if (!row) return drop(node, kDropUnknownCommand);
  (this->*(row->handler))(node);
}
CODE
cat >"$tree/server/kernel/layout.cpp" <<'CODE'
void W::on_broadcast(tag_iocp_node* node) {
  switch (command) {
    case kCmdDiskFileNotice:
      if (!read_disk_notice_route(node->buffer, length, route)) return drop(node, kDropShort);
      break;
    default:
      return;
  }
  on_other(node);
}
CODE
cat >"$tree/server/pump/route.h" <<'CODE'
inline void route(Own&& on_own) {
  switch (pump_route(*node, largest_command)) {
    case PumpRoute::kOwn:
      on_own(packet_command(node->buffer));
      break;
  }
}
CODE
cat >"$tree/server/gate/tests/fake.cpp" <<'CODE'
void fake(uint32_t command) {
  switch (command) {
    case 12: on_login(nullptr); break;
  }
}
CODE
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree (rows, a layout switch, a switch in tests/) was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
server/gate/gate.cpp|void W::d(uint32_t command, N* n) {\n  switch (command) {\n    case kCmdLogin:\n      on_login(n);\n      break;\n  }\n}|a switch over command calling handlers
server/kernel/layout.cpp|bool X::h(T& t, N* n) {\n  switch (packet_command(n->buffer)) {\n    case kCmdTransferOpen:\n      return on_read(t, n);\n    default:\n      return false;\n  }\n}|a switch over packet_command returning a handler
server/pump/route.h|void f(P* p) {\n  switch (p->cmd) {\n    case 1009: if (x) extras->on_register(p); break;\n  }\n}|a switch over a member cmd calling another object's handler
ROWS
