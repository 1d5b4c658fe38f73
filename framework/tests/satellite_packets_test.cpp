// The packets between the kernel and the installation's servers and the reload's notices: each
// pair round-trips, its reader refuses every length shorter than its layout, and one case per
// command has its bytes where the packet table puts them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "testkit/pair_checks.h"

namespace satellitepk {

using Bytes = std::vector<uint8_t>;

using Row = kvtest::PairRow;

using kvtest::fixed_packet;

// The values run gate, its two statuses, drive, database, link, held, lost. The layout check finds
// them in this order as u32s from offset 24 to 52, so reordering them here means changing those
// expected numbers too. The function returns a fresh copy on each call, which lets the round-trip
// check compare against the input without keeping state between the lambdas.
kv::tag_monitor_status status_case() { return {1, 2, 3, 1, 1, 0, 4, 5}; }

// A row holds, in order, a label, the command, the packet as its writer produces it, the shortest
// length the reader must accept, a reader wrapper that reports only success or refusal, the check
// of the values read back, and the check of raw offsets. The raw offsets are spelled as plain
// numbers, so a layout change made in writer and reader together still fails here.
std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"6501 the login server registers", kv::kCmdGateAttach,
                 fixed_packet(kv::kRegisterPacketSize,
                              [](uint8_t* p) {
                                // The braces give kind 1, first status 0 and second status 1. The
                                // two statuses differ so that a writer or reader that swaps them
                                // is caught: the bytes at 21 and 22 must come out as 0 and 1.
                                kv::write_register(p, kv::kCmdGateAttach, kv::kRegisterPacketSize, {1, 0, 1});
                              }),
                 kv::kRegisterStatusEnd,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_register_fields f;
                   return kv::read_register(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_register_fields f;
                   ASSERT_TRUE(kv::read_register(b.data(), b.size(), f));
                   EXPECT_EQ(f.kind, 1u);
                   EXPECT_EQ(f.status1, 0);
                   EXPECT_EQ(f.status2, 1);
                   uint32_t kind = 0;
                   // The kind has a reader of its own that needs only the bytes up to the end of
                   // that field. It must work on exactly kRegisterKindEnd bytes and refuse one
                   // fewer, although the full reader wants the statuses as well.
                   EXPECT_TRUE(kv::read_register_kind(b.data(), kv::kRegisterKindEnd, kind));
                   EXPECT_FALSE(kv::read_register_kind(b.data(), kv::kRegisterKindEnd - 1, kind));
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 24u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 1u);
                   EXPECT_EQ(b[21], 0);
                   EXPECT_EQ(b[22], 1);
                 }});
  // The packet is written at the wide size, yet its shortest accepted length is that of the
  // narrower 6601 reply. One reader serves both replies and needs nothing after the value, which
  // ends at offset 20. The wide form's extra u32 at 20 is therefore only checked to be zero.
  out.push_back(
      {"6701 the SDK server's reply", kv::kCmdLinkAttach,
       fixed_packet(kv::kAttachReplyWideSize,
                    [](uint8_t* p) { kv::write_register_reply(p, kv::kCmdLinkAttach, kv::kAttachReplyWideSize, 800); }),
       kv::kDriveAttachReplySize,
       [](const uint8_t* p, size_t n) {
         uint32_t v = 0;
         return kv::read_register_reply(p, n, v);
       },
       [](const Bytes& b) {
         uint32_t v = 0;
         ASSERT_TRUE(kv::read_register_reply(b.data(), b.size(), v));
         EXPECT_EQ(v, 800u);
       },
       [](const Bytes& b) {
         EXPECT_EQ(kv::load_u32(b.data() + 12), 24u);
         EXPECT_EQ(kv::load_u32(b.data() + 16), 800u);
         EXPECT_EQ(kv::load_u32(b.data() + 20), 0u);
       }});
  // The same writer as in the row before, given the smaller size: offset 12 now holds 20 instead
  // of 24, and the packet stops right after the value at 16. Here the shortest length is the whole
  // packet, so no byte may be missing.
  out.push_back(
      {"6601 the cloud-disk server's reply", kv::kCmdDriveAttach,
       fixed_packet(kv::kDriveAttachReplySize,
                    [](uint8_t* p) { kv::write_register_reply(p, kv::kCmdDriveAttach, kv::kDriveAttachReplySize, 1); }),
       kv::kDriveAttachReplySize,
       [](const uint8_t* p, size_t n) {
         uint32_t v = 0;
         return kv::read_register_reply(p, n, v);
       },
       [](const Bytes& b) {
         uint32_t v = 0;
         ASSERT_TRUE(kv::read_register_reply(b.data(), b.size(), v));
         EXPECT_EQ(v, 1u);
       },
       [](const Bytes& b) {
         EXPECT_EQ(kv::load_u32(b.data() + 12), 20u);
         EXPECT_EQ(kv::load_u32(b.data() + 16), 1u);
       }});
  out.push_back({"4001 monitor status", kv::kCmdMonitorAttach,
                 fixed_packet(kv::kMonitorStatusSize, [](uint8_t* p) { kv::write_monitor_status(p, status_case()); }),
                 kv::kMonitorStatusSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_monitor_status s;
                   return kv::read_monitor_status(p, n, s);
                 },
                 [](const Bytes& b) {
                   // Calling status_case() again gives the expected values from the same source as
                   // the written packet, so a change to the case needs no edit in these
                   // comparisons. Only the raw offsets below have to follow it.
                   kv::tag_monitor_status s, want = status_case();
                   ASSERT_TRUE(kv::read_monitor_status(b.data(), b.size(), s));
                   EXPECT_EQ(s.gate, want.gate);
                   EXPECT_EQ(s.gate_status1, want.gate_status1);
                   EXPECT_EQ(s.gate_status2, want.gate_status2);
                   EXPECT_EQ(s.drive, want.drive);
                   EXPECT_EQ(s.database, want.database);
                   EXPECT_EQ(s.link, want.link);
                   EXPECT_EQ(s.held, want.held);
                   EXPECT_EQ(s.lost, want.lost);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 64u);
                   // The u32s at 16 and 20 are set by the writer and are not among the eight
                   // values of status_case(): they must be 0 and 1. The case's own values begin at
                   // 24, and the last of them, lost, ends at 56, short of the 64 recorded at
                   // offset 12.
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 0u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 28), 2u);
                   EXPECT_EQ(kv::load_u32(b.data() + 32), 3u);
                   EXPECT_EQ(kv::load_u32(b.data() + 36), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 40), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 44), 0u);
                   EXPECT_EQ(kv::load_u32(b.data() + 48), 4u);
                   EXPECT_EQ(kv::load_u32(b.data() + 52), 5u);
                   EXPECT_EQ(kv::load_u32(b.data() + 60), 0u);
                 }});
  // The shortest length is 17 because the text starts at offset 16 and the reader wants at least
  // one byte of it. A packet cut right after the u32 at 12 is refused, while one cut inside the
  // text is still read.
  out.push_back({"4009 usage text to a monitor", kv::kCmdMonitorText,
                 fixed_packet(kv::kMonitorTextSize, [](uint8_t* p) { kv::write_monitor_text(p, "12 of 50"); }), 17,
                 [](const uint8_t* p, size_t n) {
                   std::string_view t;
                   return kv::read_usage_text(p, n, t);
                 },
                 [](const Bytes& b) {
                   std::string_view t;
                   ASSERT_TRUE(kv::read_usage_text(b.data(), b.size(), t));
                   EXPECT_EQ(t, "12 of 50");
                   // With 20 bytes the text has only offsets 16 to 19, which hold "12 o". The
                   // reader must stop at the length it was given and not run on to the terminator
                   // that lies further along in the same buffer.
                   ASSERT_TRUE(kv::read_usage_text(b.data(), 20, t));  // no terminator: to the end
                   EXPECT_EQ(t, "12 o");
                 },
                 [](const Bytes& b) {
                   // The text field is 128 bytes wide and starts at 16, which gives the 144
                   // recorded at offset 12. The recorded size does not depend on the text's
                   // length: "12 of 50" takes up 8 bytes of the field.
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 144u);
                   EXPECT_EQ(kv::fixed_text(b.data() + 16, 128), "12 of 50");
                 }});
  out.push_back({"4008 rights notice", kv::kCmdNoticeToList,
                 fixed_packet(kv::kRightsNoticeSize,
                              [](uint8_t* p) {
                                kv::tag_rights_notice n;
                                n.uid = 42;
                                // Flag i gets i + 1, so no flag is zero and no two are equal. A
                                // flag that is skipped or written to its neighbour's place then
                                // shows up: flags[6] must read back as 7 and sit at byte 26.
                                for (size_t i = 0; i < kv::kRightsFlagCount; ++i)
                                  n.flags[i] = static_cast<uint8_t>(i + 1);
                                n.value = 300;
                                kv::write_rights_notice(p, n);
                              }),
                 kv::kRightsNoticeSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_rights_notice r;
                   return kv::read_rights_notice(p, n, r);
                 },
                 [](const Bytes& b) {
                   kv::tag_rights_notice r;
                   ASSERT_TRUE(kv::read_rights_notice(b.data(), b.size(), r));
                   EXPECT_EQ(r.uid, 42u);
                   EXPECT_EQ(r.flags[6], 7);
                   EXPECT_EQ(r.value, 300);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 32u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 42u);
                   EXPECT_EQ(b[20], 1);
                   EXPECT_EQ(b[26], 7);
                   // The flags fill bytes 20 to 26, one byte each. Byte 27 is a gap that must be
                   // zero, and it puts the u16 value at the even offset 28. The value 300 does not
                   // fit in one byte, so a writer that stored only the low byte would fail.
                   EXPECT_EQ(b[27], 0);
                   EXPECT_EQ(kv::load_u16(b.data() + 28), 300);
                 }});
  out.push_back({"4003 reload", kv::kCmdReload,
                 fixed_packet(kv::kReloadPacketSize,
                              [](uint8_t* p) {
                                // The order is sub type 16, club 12, then the three values 7, 8
                                // and 9. All five numbers differ, so each offset in the layout
                                // check can match only its own field.
                                kv::write_reload(p, {16, 12, {7, 8, 9}});
                              }),
                 kv::kReloadPacketSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_reload r;
                   return kv::read_reload(p, n, r);
                 },
                 [](const Bytes& b) {
                   kv::tag_reload r;
                   ASSERT_TRUE(kv::read_reload(b.data(), b.size(), r));
                   EXPECT_EQ(r.sub_type, 16);
                   EXPECT_EQ(r.club, 12u);
                   EXPECT_EQ(r.values[2], 9u);
                   uint16_t sub = 0;
                   uint32_t club = 0;
                   // The sub type and the club can each be read without the rest of the packet.
                   // Each short reader must succeed at exactly the end of its field and refuse one
                   // byte less. The club is compared only after its refused read, so that refusal
                   // must also leave the value obtained before it untouched.
                   EXPECT_TRUE(kv::read_reload_sub_type(b.data(), kv::kReloadSubTypeEnd, sub));
                   EXPECT_FALSE(kv::read_reload_sub_type(b.data(), kv::kReloadSubTypeEnd - 1, sub));
                   EXPECT_TRUE(kv::read_reload_club(b.data(), kv::kReloadClubEnd, club));
                   EXPECT_FALSE(kv::read_reload_club(b.data(), kv::kReloadClubEnd - 1, club));
                   EXPECT_EQ(club, 12u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 36u);
                   // The sub type is a 16-bit value in the structure but takes up four bytes here.
                   // Loading it as a u32 also proves that its upper two bytes are zero.
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 16u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 12u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 7u);
                   EXPECT_EQ(kv::load_u32(b.data() + 28), 8u);
                   EXPECT_EQ(kv::load_u32(b.data() + 32), 9u);
                 }});
  // The two limits are passed by position and have no structure to name them, so they are given
  // different values. The first belongs at offset 16 and the second at 20; swapping the arguments
  // in either the writer or the reader breaks this row.
  out.push_back({"1008 file limits", kv::kCmdServerValues,
                 fixed_packet(kv::kServerValuesSize, [](uint8_t* p) { kv::write_server_values(p, 1000, 2000); }),
                 kv::kServerValuesSize,
                 [](const uint8_t* p, size_t n) {
                   uint32_t a = 0, b = 0;
                   return kv::read_server_values(p, n, a, b);
                 },
                 [](const Bytes& b) {
                   uint32_t a = 0, c = 0;
                   ASSERT_TRUE(kv::read_server_values(b.data(), b.size(), a, c));
                   EXPECT_EQ(a, 1000u);
                   EXPECT_EQ(c, 2000u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 24u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 1000u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 2000u);
                 }});
  {
    static const uint8_t snapshot[4] = {9, 8, 7, 6};
    // The shortest length is 36, the 32-byte head plus the four snapshot bytes. This packet has no
    // fixed size, so the writer returns the finished buffer itself and fixed_packet is not used.
    out.push_back({"4007 the department order", kv::kCmdOrgOrder, kv::write_org_order(4, snapshot), 36,
                   [](const uint8_t* p, size_t n) {
                     kv::tag_org_order o;
                     return kv::read_org_order(p, n, o);
                   },
                   [](const Bytes& b) {
                     kv::tag_org_order o;
                     ASSERT_TRUE(kv::read_org_order(b.data(), b.size(), o));
                     EXPECT_EQ(o.snapshot_size, 4u);
                     ASSERT_NE(o.data, nullptr);
                     EXPECT_EQ(o.data[3], 6);
                     // A null pointer makes a notice that carries only the snapshot's size. It is
                     // 32 bytes long, it is accepted, and it still reports 9000. Because o already
                     // holds a non-null data pointer from the first read, the reader must clear
                     // that pointer itself for the last check to pass.
                     const Bytes alone = kv::write_org_order(9000, nullptr);
                     ASSERT_EQ(alone.size(), 32u);
                     ASSERT_TRUE(kv::read_org_order(alone.data(), alone.size(), o));
                     EXPECT_EQ(o.snapshot_size, 9000u);
                     EXPECT_EQ(o.data, nullptr);
                   },
                   [](const Bytes& b) {
                     ASSERT_EQ(b.size(), 36u);
                     // Offset 12 records 32, the head alone, although the packet is 36 bytes long.
                     // The snapshot's length has to be taken from offset 16, and its first byte,
                     // 9, follows the head at 32.
                     EXPECT_EQ(kv::load_u32(b.data() + 12), 32u);
                     EXPECT_EQ(kv::load_u32(b.data() + 16), 4u);
                     EXPECT_EQ(kv::load_u32(b.data() + 20), 0u);
                     EXPECT_EQ(kv::load_u32(b.data() + 24), 1u);
                     EXPECT_EQ(kv::load_u32(b.data() + 28), 0u);
                     EXPECT_EQ(b[32], 9);
                   }});
  }
  out.push_back({"4010 a user moved", kv::kCmdUserMoved,
                 fixed_packet(kv::kUserMovedSize,
                              [](uint8_t* p) {
                                const uint32_t v[3] = {5, 6, 7};
                                kv::write_user_moved(p, v);
                              }),
                 kv::kUserMovedSize,
                 [](const uint8_t* p, size_t n) {
                   uint32_t v[3];
                   return kv::read_user_moved(p, n, v);
                 },
                 [](const Bytes& b) {
                   uint32_t v[3] = {};
                   ASSERT_TRUE(kv::read_user_moved(b.data(), b.size(), v));
                   EXPECT_EQ(v[0], 5u);
                   EXPECT_EQ(v[2], 7u);
                 },
                 [](const Bytes& b) {
                   // This packet has no size field at 12 as the others in this table do: the first
                   // of its three values starts there. The values run on to offset 24 without a
                   // gap.
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 5u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 6u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 7u);
                 }});
  // The shortest length is two bytes under the full size. The last field, the order, is a u16 at
  // 160 and ends at 162, while the packet records 164, so the reader must accept a packet without
  // its two closing bytes.
  out.push_back({"4005 a department changed", kv::kCmdDeptChange,
                 fixed_packet(kv::kDeptNoticeSize,
                              [](uint8_t* p) {
                                kv::write_dept_notice(p, {2, 6, 4, 3, "Field Sales", 9});
                              }),
                 kv::kDeptNoticeSize - 2,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_dept_notice d;
                   return kv::read_dept_notice(p, n, d);
                 },
                 [](const Bytes& b) {
                   kv::tag_dept_notice d;
                   ASSERT_TRUE(kv::read_dept_notice(b.data(), b.size(), d));
                   EXPECT_EQ(d.change, 2);
                   EXPECT_EQ(d.did, 6u);
                   EXPECT_EQ(d.parent, 4u);
                   EXPECT_EQ(d.level, 3);
                   EXPECT_EQ(d.name, "Field Sales");
                   EXPECT_EQ(d.order, 9);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 164u);
                   // The change is a u16 at 16, and the next field starts at 20, leaving two bytes
                   // between them. The level at 28 has no such gap: the name follows directly at
                   // 30, an offset that a plainly aligned structure of u32s would not suggest.
                   EXPECT_EQ(kv::load_u16(b.data() + 16), 2);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 6u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 4u);
                   EXPECT_EQ(kv::load_u16(b.data() + 28), 3);
                   EXPECT_EQ(b[30], 'F');
                   EXPECT_EQ(kv::load_u16(b.data() + 160), 9);
                 }});
  out.push_back({"4006 a user joined", kv::kCmdUserAdded,
                 fixed_packet(kv::kUserNoticeSize,
                              [](uint8_t* p) {
                                // The order is change, user id, department id, name, account, show
                                // text, order, sex. The three texts begin with different letters
                                // or letter cases, 'Z', 'z' and 'h', because the layout check
                                // looks at only the first byte of each text field.
                                kv::write_user_notice(p, {0, 50, 6, "Zoe Winter", "zoe", "hi", 7, 1});
                              }),
                 kv::kUserNoticeNeeded,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_user_notice u;
                   return kv::read_user_notice(p, n, u);
                 },
                 [](const Bytes& b) {
                   kv::tag_user_notice u;
                   ASSERT_TRUE(kv::read_user_notice(b.data(), b.size(), u));
                   EXPECT_EQ(u.uid, 50u);
                   EXPECT_EQ(u.did, 6u);
                   EXPECT_EQ(u.name, "Zoe Winter");
                   EXPECT_EQ(u.account, "zoe");
                   EXPECT_EQ(u.show, "hi");
                   EXPECT_EQ(u.order, 7u);
                   EXPECT_EQ(u.sex, 1);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 484u);
                   EXPECT_EQ(kv::load_u16(b.data() + 16), 0);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 50u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 6u);
                   // The starts of the text fields give their widths: 128 bytes for the name from
                   // 28, 64 for the account from 156, and 256 for the show text from 220. The
                   // order follows at 476 and the sex is a single byte at 480, so widening any
                   // text moves all that comes after it.
                   EXPECT_EQ(b[28], 'Z');
                   EXPECT_EQ(b[156], 'z');
                   EXPECT_EQ(b[220], 'h');
                   EXPECT_EQ(kv::load_u32(b.data() + 476), 7u);
                   EXPECT_EQ(b[480], 1);
                 }});
  return out;
}

TEST(SatellitePackets, EachPairRoundTripsRefusesShortAndLaysOutItsBytes) { kvtest::expect_pair_rows(rows()); }

// A department-order notice that says its bytes follow when they do not is refused.
TEST(SatellitePackets, OrgOrderWithoutItsBytesIsRefused) {
  static const uint8_t snapshot[4] = {1, 2, 3, 4};
  const Bytes b = kv::write_org_order(4, snapshot);
  kv::tag_org_order o;
  // Lengths 32 to 35 hold the complete head but only none to three of the four snapshot bytes. A
  // 32-byte notice written without data is accepted in the row above, so the reader has to tell
  // the two apart by what the head says and not by length alone.
  for (size_t n = 32; n < b.size(); ++n) EXPECT_FALSE(kv::read_org_order(b.data(), n, o)) << n;
}

}  // namespace satellitepk
