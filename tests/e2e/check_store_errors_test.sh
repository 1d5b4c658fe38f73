#!/usr/bin/env bash
# The store-errors check: a tree whose store's exception is caught only inside client/store passes;
# a catch of it planted anywhere else (production code, a tests/ folder, a namespaced or unqualified
# name) fails and names the file; a catch of another type outside the store passes.
# Usage: check_store_errors_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,client/store/tests,client/session/tests,client/people,server/kernel}
echo 'int a();' >"$tree/platform/a.h"
echo 'class Tstore_error : public std::exception {};' >"$tree/client/store/db.h"
echo 'void s() { try { q(); } catch (const Tstore_error& e) { r(e); } }' >"$tree/client/store/db.cpp"
echo 'void t() { try { q(); } catch (const Tstore_error&) {} }' >"$tree/client/store/tests/db_test.cpp"
echo 'void f() { try { g(); } catch (const std::exception& e) { h(e); } }' >"$tree/client/session/worker.cpp"
echo 'void p() {}' >"$tree/client/people/card.cpp"
echo 'void y() {}' >"$tree/client/session/tests/worker_test.cpp"
echo 'void k() { try { g(); } catch (const Tstore_errors_of_mine&) {} }' >"$tree/server/kernel/k.cpp"
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree (the store's exception caught only in client/store) was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
client/session/worker.cpp|void w() { try { g(); } catch (const Tstore_error& e) { h(e); } }
client/people/card.cpp|void c() { try { g(); } catch(kv::Tstore_error &e) {} }
client/session/tests/worker_test.cpp|void x() { try { g(); } catch (Tstore_error) {} }
ROWS
