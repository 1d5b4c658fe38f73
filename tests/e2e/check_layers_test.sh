#!/usr/bin/env bash
# The include-layer check: a clean tree passes, each planted include across a layer fails.
# Usage: check_layers_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,framework,server/kernel/tests,client/session,client/skin,client/shell,client/conversation/chat,testkit,bench/x}
echo '#include "platform/b.h"' >"$tree/platform/a.h"
echo '#include "platform/a.h"' >"$tree/framework/f.h"
printf '#include "framework/f.h"\n#include "platform/a.h"\n' >"$tree/server/kernel/k.h"
echo '#include "server/kernel/k.h"' >"$tree/server/kernel/tests/k_test.cpp"
echo '#include "framework/f.h"' >"$tree/client/session/s.h"
echo '#include "client/session/s.h"' >"$tree/client/skin/k.h"
echo '#include "client/skin/k.h"' >"$tree/client/conversation/chat/c.h"
printf '#include "client/conversation/chat/c.h"\n#include "client/skin/k.h"\n' >"$tree/client/shell/m.h"
echo '#include "server/kernel/tests/k_test.cpp"' >"$tree/bench/x/x.cpp"
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
platform/a.h|#include "server/kernel/k.h"
platform/a.h|#include "framework/f.h"
framework/f.h|#include "client/session/s.h"
server/kernel/k.h|#include "client/session/s.h"
client/session/s.h|#include "server/kernel/k.h"
client/skin/k.h|#include "client/shell/m.h"
client/session/s.h|#include "client/conversation/chat/c.h"
client/session/s.h|#include "client/skin/k.h"
client/conversation/chat/c.h|#include "client/shell/m.h"
client/skin/k.h|#include "client/elsewhere/none.h"
server/kernel/k.h|#include "server/kernel/tests/k_test.cpp"
ROWS
