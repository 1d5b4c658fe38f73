#!/usr/bin/env bash
# The packet-body check: a tree whose code outside framework/ reads only packet heads (offsets under
# 12), offsets named by a constant, record offsets under 12 and numbers in comments or strings
# passes, and so do the pairs in framework/ and their tests reading bodies by offset; a body read
# or write by a written offset of 12 or more planted in a kernel handler, a client file or a test
# (one line or spread over lines, `+16`, `[ 16 ]`, hexadecimal) fails and names the file and the
# line the call starts on.
# Usage: check_offsets_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,framework/tests,server/kernel/tests,client/people}
echo 'int a();' >"$tree/platform/a.h"
cat >"$tree/framework/club_packets.h" <<'CODE'
inline bool read_club_join(const uint8_t* packet, size_t length, tag_club_join_fields& out) {
  if (length < kClubJoinSize) return false;
  out.uid = load_u32(packet + 12);
  out.club = load_u32(&packet[16]);
  out.name = fixed_text(packet + 20, 64);
  return true;
}
CODE
cat >"$tree/framework/tests/club_packets_test.cpp" <<'CODE'
TEST(ClubPackets, Bytes) { EXPECT_EQ(load_u32(p.data() + 16), 7u); }
CODE
cat >"$tree/server/kernel/club_handlers.cpp" <<'CODE'
// A join names the club at load_u32(p + 16); the pair reads it.
void W::on_club_join(tag_iocp_node* node) {
  const uint8_t* p = node->buffer;
  if (load_u32(p + 4) != kCmdClubJoin) return drop(node, kDropShort);
  const uint32_t marker = load_u32(p + 8);
  store_u32(p + 8, marker + 16);
  store_u16(&reply[ 10 ], uint16_t(size + 20));
  const uint32_t owner = load_u32(p + kClubOwnerOffset);
  /* store_u32(&reply[20], owner);
     fixed_text(p + 24, 32); */
  log("load_u32(p + 16)");
  for (const uint8_t* r = p + kClubListAt; r < end; r += 16) store_u16(r + 4, uint16_t(i * 16));
  const uint32_t at = load_u32(p + i * 16);
}
CODE
echo 'void t() { EXPECT_EQ(load_u32(p + 4), 12u); }' >"$tree/server/kernel/tests/club_test.cpp"
echo 'void c() { set_fixed_text(out + 8, 4, "ab"); }' >"$tree/client/people/club_wire.cpp"
"$check" --root "$tree" >/dev/null || { echo "FAIL: a clean tree (head reads, named offsets, reads in framework/) was refused"; exit 1; }
refused_rows "$check" "$tree" <<'ROWS'
server/kernel/club_handlers.cpp|void g(N* node) { const uint32_t club = load_u32(node->buffer + 16); }|a body read in a kernel handler
server/kernel/club_handlers.cpp|void g() { store_u32(&reply[20], owner); }|a body write by index
server/kernel/club_handlers.cpp|void g() { name = fixed_text(node->buffer +24, 128); }|a body text with no space after the plus
server/kernel/club_handlers.cpp|void g() { store_u16(&reply[ 16 ], 1); }|an index with spaces
server/kernel/club_handlers.cpp|void g() { store_u32(reply.data() + 0x10, 1); }|a hexadecimal offset
server/kernel/club_handlers.cpp|void g() {\n  set_fixed_text(\n      out\n          + 144,\n      32, name);\n}|a call spread over lines
server/kernel/club_handlers.cpp|void g() { x = kv::load_u64(p + 12 + i * 8); }|a namespaced call at the first body byte
client/people/club_wire.cpp|void w() { store_u32(out.data() + 12, uid); }|a client builder
server/kernel/tests/club_test.cpp|void u() { EXPECT_EQ(load_u32(reply.data() + 20), 3u); }|a test outside framework/
ROWS
# The line printed is the one the call starts on.
printf 'void g() {\n  set_fixed_text(\n      out + 144,\n      32, name);\n}\n' >>"$tree/server/kernel/club_handlers.cpp"
start=$(($(wc -l <"$tree/server/kernel/club_handlers.cpp") - 3))
out=$("$check" --root "$tree" 2>&1) && { echo "FAIL: a call spread over lines passed"; exit 1; }
grep -q "^server/kernel/club_handlers.cpp:$start: set_fixed_text" <<<"$out" || { echo "FAIL: the call's first line $start is not named: $out"; exit 1; }
echo "ok: the call's first line is named"
