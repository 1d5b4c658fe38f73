#!/usr/bin/env bash
# The packet-body check: a tree whose code outside framework/ reads only packet heads (offsets under
# 12), offsets named by a constant, record offsets under 12 and numbers in comments or strings
# passes, and so do the pairs in framework/ and their tests reading bodies by offset, the offset
# readers in tests/ folders, an array's declaration and the file-format readers the check lists;
# a body read or write by a written offset of 12 or more planted in a kernel handler, a client file
# or a test (one line or spread over lines, `+16`, `[ 16 ]`, hexadecimal), and in the programs an
# offset reader (packet_u32_at, packet_text_at, a reader's u32_at, a local helper), a memcpy at
# such an offset or a packet's byte by index, fails and names the file and the line the call
# starts on.
# Usage: check_offsets_test.sh PATH-OF-scripts/check
set -euo pipefail
source "$(dirname "$0")/check_rows.sh"
check=$1
tree=$(mktemp -d /tmp/kvcheck-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{platform,framework/tests,server/kernel/tests,client/people,client/foundation/gui}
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
cat >>"$tree/server/kernel/club_handlers.cpp" <<'CODE'
void W::on_other(tag_iocp_node* node) {
  uint8_t reply[24];
  uint32_t command = 0, v = 0;
  packet_u32_at(node->buffer, length, 4, command);
  in.u32_at(kClubOwnerOffset, v);
  std::memcpy(&v, node->buffer + 8, 4);
  reply[8] = 0;
  const uint32_t s = sizes[16];
}
CODE
echo 'void t() { EXPECT_EQ(load_u32(p + 4), 12u); uint32_t v; packet_u32_at(p, n, 16, v); EXPECT_EQ(p[20], 1); }' \
  >"$tree/server/kernel/tests/club_test.cpp"
echo 'uint32_t size() { return u32_at(d, 14) + u16_at(d, 28); }' >"$tree/client/foundation/gui/picture_scaler.cpp"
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
server/kernel/club_handlers.cpp|void g() { uint32_t v; if (!packet_u32_at(p, n, 40, v)) return; }|packet_u32_at at a written offset
client/people/club_wire.cpp|void g() { packet_text_at(packet, length, 20, 64, name); }|packet_text_at at a written offset
server/kernel/club_handlers.cpp|void g() { in.u16_at(0x14, kind); }|a reader's u16_at
server/kernel/club_handlers.cpp|void g() { in->u32_at(16, kind); }|a reader's u32_at through a pointer
client/people/club_wire.cpp|void g() { const uint32_t v = u32_at(packet, 24); }|a local offset helper
client/people/club_wire.cpp|void g() { const uint16_t v = u16_at(b, body + 14); }|a local offset helper past a base
server/kernel/club_handlers.cpp|void g() { std::memcpy(&key, packet + 24, 4); }|a memcpy from a body field
server/kernel/club_handlers.cpp|void g() { memcpy(reply.data() + 20, name, 8); }|a memcpy into a body field
server/kernel/club_handlers.cpp|void g() { p[22] = 1; }|a body byte written by index
client/people/club_wire.cpp|void g() { if (packet[24] != 1) return; }|a body byte read by index
server/kernel/club_handlers.cpp|void g() { x = node->buffer[21]; }|a node's body byte by index
ROWS
# The line printed is the one the call starts on.
printf 'void g() {\n  set_fixed_text(\n      out + 144,\n      32, name);\n}\n' >>"$tree/server/kernel/club_handlers.cpp"
start=$(($(wc -l <"$tree/server/kernel/club_handlers.cpp") - 3))
out=$("$check" --root "$tree" 2>&1) && { echo "FAIL: a call spread over lines passed"; exit 1; }
grep -q "^server/kernel/club_handlers.cpp:$start: set_fixed_text" <<<"$out" || { echo "FAIL: the call's first line $start is not named: $out"; exit 1; }
echo "ok: the call's first line is named"
