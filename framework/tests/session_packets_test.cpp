// The session packets, the advert and network-detail notices and the list transfer as a client
// reads it: each pair round-trips, its reader refuses every length shorter than its layout, and
// one case per command has its bytes where the packet table puts them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/ad_packets.h"
#include "framework/netinfo_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/transfer_protocol.h"
#include "testkit/pair_checks.h"

namespace sessionpk {

using Bytes = std::vector<uint8_t>;

using Row = kvtest::PairRow;

using kvtest::fixed_packet;

// The client text has 32 characters and the account 5, which fixes the offsets the layout check
// expects. The class is 5, the highest value that comes through unchanged:
// AttachCutsItsTextsAndClass shows 9 coming back as 5. Raising it here would break the round trip.
kv::tag_attach_fields attach_case() {
  kv::tag_attach_fields f;
  f.uid = 7;
  f.dept = 12;
  f.kind = 1;
  f.client_text = "0123456789abcdef0123456789abcdef";
  f.client_class = 5;
  f.account = "alice";
  f.initial_state = 2;
  return f;
}

// All seven numbers differ, so two fields swapped in the writer or the reader cannot cancel out.
// The text is much shorter than its 64-byte field, which leaves a terminator for the reader to
// find.
kv::tag_presence_fields presence_case() {
  kv::tag_presence_fields f;
  f.uid = 5;
  f.state = 2;
  f.detail = 9;
  f.text = "busy";
  f.value_a = 11;
  f.mode = 3;
  f.value_b = 12;
  f.value_c = 13;
  return f;
}

// The value 4100 needs both bytes of its u16, so a field cut to one byte would come back as 4. The
// flag not_stored is set to 1 because a reader that left it at zero would otherwise go unnoticed.
kv::tag_state_change_fields state_case() {
  kv::tag_state_change_fields f;
  f.uid = 5;
  f.state = 1;
  f.detail = 1;
  f.text = "away";
  f.value_a = 5;
  f.value_b = 4100;
  f.value_c = 6;
  f.not_stored = 1;
  return f;
}

// This is the reply in its finished state, with the seen address and port filled in. The row for
// command 35 writes it without those two and adds them in a second step, then compares the result
// with this full version.
kv::tag_netinfo_reply netinfo_case() {
  kv::tag_netinfo_reply r;
  r.answerer = 7;
  r.asker = 9;
  r.seen_address = "10.0.0.9";
  r.seen_port = 5100;
  r.lan_address = "192.168.1.7";
  r.lan_port = 6200;
  r.mac_text = "001122334455 66778899AABB";
  return r;
}

// Rows have the same form as in the satellite table: label, command, packet, shortest accepted
// length, reader wrapper, value check, offset check. Packets of variable length get their shortest
// length after the push, from the size of the bytes just built, so those assignments must stay
// directly behind their own row.
std::vector<Row> rows() {
  std::vector<Row> out;
  // The 0 given as shortest length is only a filler. The attach's size depends on its two texts,
  // so the real number is set through out.back() once the row exists.
  out.push_back({"13 attach", kv::kCmdAttach, kv::write_attach(attach_case()), 0,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_attach_fields f;
                   return kv::read_attach(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_attach_fields f, want = attach_case();
                   ASSERT_TRUE(kv::read_attach(b.data(), b.size(), f));
                   EXPECT_EQ(f.uid, want.uid);
                   EXPECT_EQ(f.dept, want.dept);
                   EXPECT_EQ(f.kind, want.kind);
                   EXPECT_EQ(f.client_text, want.client_text);
                   EXPECT_EQ(f.client_class, want.client_class);
                   EXPECT_EQ(f.account, want.account);
                   EXPECT_EQ(f.initial_state, want.initial_state);
                   uint32_t uid = 0;
                   // The user id can be read before the rest of the packet is looked at. It starts
                   // at 12 and takes four bytes, so 16 bytes are enough and 15 are refused.
                   EXPECT_TRUE(kv::read_attach_uid(b.data(), 16, uid));
                   EXPECT_EQ(uid, 7u);
                   EXPECT_FALSE(kv::read_attach_uid(b.data(), 15, uid));
                   // write_attach_uid changes the id inside a finished packet. It works on a copy
                   // because b is const here, and the packet must still read as a valid attach
                   // afterwards, now with user 8 in place of 7.
                   Bytes renamed = b;
                   kv::write_attach_uid(renamed.data(), 8);
                   ASSERT_TRUE(kv::read_attach(renamed.data(), renamed.size(), f));
                   EXPECT_EQ(f.uid, 8u);
                 },
                 [](const Bytes& b) {
                   // The sum follows the fields: a 12-byte head, user id, department, kind, 32
                   // characters with their terminator, class, "alice" with its terminator, initial
                   // state. That makes 65 bytes, and the same running total gives the offsets
                   // below, such as 22 + 33 = 55 for the class.
                   ASSERT_EQ(b.size(), 12u + 4 + 4 + 2 + 33 + 2 + 6 + 2);
                   EXPECT_EQ(kv::load_u32(b.data()), b.size());
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 7u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 12u);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 1);
                   // Building the string from a bare pointer reads up to the terminator, so this
                   // comparison also checks that a zero follows the 32nd character at offset 54.
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 22),
                             "0123456789abcdef0123456789abcdef");
                   EXPECT_EQ(kv::load_u16(b.data() + 55), 5);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 57), "alice");
                   EXPECT_EQ(kv::load_u16(b.data() + 63), 2);
                 }});
  // The last field is the initial state, the u16 at 63, which ends exactly at the packet's end. No
  // byte can be spared, so the full size is the shortest length, and every shorter one has to be
  // refused.
  out.back().shortest = out.back().bytes.size();
  out.push_back({"13 attach reply", kv::kCmdAttach,
                 fixed_packet(kv::kAttachReplySize, [](uint8_t* p) { kv::write_attach_reply(p, 0, "{token}"); }),
                 kv::kAttachReplySize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_attach_reply_fields f;
                   return kv::read_attach_reply(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_attach_reply_fields f;
                   ASSERT_TRUE(kv::read_attach_reply(b.data(), b.size(), f));
                   EXPECT_EQ(f.result, 0u);
                   EXPECT_EQ(f.token, "{token}");
                   // The variable starts at 9 because the expected result is 0. If it started at
                   // 0, a reader that returned true without storing anything would pass.
                   uint32_t result = 9;
                   EXPECT_TRUE(kv::read_attach_result(b.data(), kv::kAttachResultEnd, result));
                   EXPECT_EQ(result, 0u);
                   EXPECT_FALSE(kv::read_attach_result(b.data(), kv::kAttachResultEnd - 1, result));
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 84u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 0u);
                   EXPECT_EQ(kv::fixed_text(b.data() + 20, 64), "{token}");
                   // The token's field is 64 bytes from offset 20, so 83 is its last byte and also
                   // the last of the 84-byte packet. It must be zero: the space behind a short
                   // token is part of what is sent.
                   EXPECT_EQ(b[83], 0);
                 }});
  // The writer takes only the user id. The failed and reason fields are both 1 by its own doing,
  // which the value check confirms, so a caller has no way to send this notice with other values.
  out.push_back({"12 push-out notice", kv::kCmdLogin,
                 fixed_packet(kv::kPushOutSize, [](uint8_t* p) { kv::write_push_out(p, 31); }), kv::kPushOutSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_push_out_fields f;
                   return kv::read_push_out(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_push_out_fields f;
                   ASSERT_TRUE(kv::read_push_out(b.data(), b.size(), f));
                   EXPECT_EQ(f.uid, 31u);
                   EXPECT_EQ(f.failed, 1u);
                   EXPECT_EQ(f.reason, 1u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data()), 28u);
                   // The packet is 28 bytes long, as offset 0 says, but the u32 at 12 is 540. In
                   // this packet the field at 12 must not be used as a length: a reader that
                   // compared it with the bytes received would refuse a valid notice.
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 540u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 31u);
                 }});
  out.push_back({"14 presence", kv::kCmdUserState,
                 fixed_packet(kv::kPresenceSize, [](uint8_t* p) { kv::write_presence(p, presence_case()); }),
                 kv::kPresenceSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_presence_fields f;
                   return kv::read_presence(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_presence_fields f, want = presence_case();
                   ASSERT_TRUE(kv::read_presence(b.data(), b.size(), f));
                   EXPECT_EQ(f.uid, want.uid);
                   EXPECT_EQ(f.state, want.state);
                   EXPECT_EQ(f.detail, want.detail);
                   EXPECT_EQ(f.text, want.text);
                   EXPECT_EQ(f.value_a, want.value_a);
                   EXPECT_EQ(f.mode, want.mode);
                   EXPECT_EQ(f.value_b, want.value_b);
                   EXPECT_EQ(f.value_c, want.value_c);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 96u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 5u);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 2);
                   EXPECT_EQ(kv::load_u16(b.data() + 22), 9);
                   // The text field runs from 24 to 87, and the four u16 values behind it end at
                   // 96, the size recorded at offset 12. A change to the field's width therefore
                   // moves value_a, mode, value_b and value_c together.
                   EXPECT_EQ(kv::fixed_text(b.data() + 24, 64), "busy");
                   EXPECT_EQ(kv::load_u16(b.data() + 88), 11);
                   EXPECT_EQ(kv::load_u16(b.data() + 90), 3);
                   EXPECT_EQ(kv::load_u16(b.data() + 92), 12);
                   EXPECT_EQ(kv::load_u16(b.data() + 94), 13);
                 }});
  out.push_back({"15 own presence change", kv::kCmdStateChange,
                 fixed_packet(kv::kStateChangeSize, [](uint8_t* p) { kv::write_state_change(p, state_case()); }),
                 kv::kStateChangeReadSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_state_change_fields f;
                   return kv::read_state_change(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_state_change_fields f, want = state_case();
                   // The read is given kStateChangeReadSize and not the buffer's size. The
                   // shortest length accepted must still deliver all the fields, including
                   // not_stored, which sits near the very end at byte 94.
                   ASSERT_TRUE(kv::read_state_change(b.data(), kv::kStateChangeReadSize, f));
                   EXPECT_EQ(f.uid, want.uid);
                   EXPECT_EQ(f.state, want.state);
                   EXPECT_EQ(f.detail, want.detail);
                   EXPECT_EQ(f.text, want.text);
                   EXPECT_EQ(f.value_a, want.value_a);
                   EXPECT_EQ(f.value_b, want.value_b);
                   EXPECT_EQ(f.value_c, want.value_c);
                   EXPECT_EQ(f.not_stored, want.not_stored);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data()), 96u);
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 96u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 5u);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 1);
                   EXPECT_EQ(kv::load_u16(b.data() + 22), 1);
                   EXPECT_EQ(kv::fixed_text(b.data() + 24, 64), "away");
                   EXPECT_EQ(kv::load_u16(b.data() + 88), 5);
                   EXPECT_EQ(kv::load_u16(b.data() + 90), 4100);
                   EXPECT_EQ(kv::load_u16(b.data() + 92), 6);
                   EXPECT_EQ(b[94], 1);
                   // The flag takes one byte, and the byte after it closes the packet at 96. It
                   // must be zero and not whatever the buffer held before.
                   EXPECT_EQ(b[95], 0);
                 }});
  // The database state is passed as true and arrives as 1 in the u32 at 20, with a zero u32 in
  // front of it at 16. StatusAnswerReadsTheDatabaseFieldAsNotZero relies on this offset when it
  // overwrites the field.
  out.push_back({"11 status answer", kv::kCmdStatus,
                 fixed_packet(kv::kStatusReplySize, [](uint8_t* p) { kv::write_status_reply(p, true, 936); }),
                 kv::kStatusReplySize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_status_reply r;
                   return kv::read_status_reply(p, n, r);
                 },
                 [](const Bytes& b) {
                   kv::tag_status_reply r;
                   ASSERT_TRUE(kv::read_status_reply(b.data(), b.size(), r));
                   EXPECT_TRUE(r.db_alive);
                   EXPECT_EQ(r.charset_code, 936u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 28u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 0u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 936u);
                 }});
  out.push_back({"a variable part's head", 308,
                 fixed_packet(kv::kVariablePartHeadSize,
                              [](uint8_t* p) {
                                // Two writers fill this buffer: one for the packet head, one for
                                // the part's own fields at 12, 24 and 28. Zeroing comes first so
                                // that bytes neither of them sets have a fixed value; done later,
                                // it would wipe out what they wrote.
                                std::fill(p, p + kv::kVariablePartHeadSize, uint8_t{0});
                                kv::write_packet_head(p, 308, kv::kVariablePartHeadSize);
                                kv::write_variable_part_head(p, {40, 1, 300});
                              }),
                 kv::kVariablePartHeadSize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_variable_part_head h;
                   return kv::read_variable_part_head(p, n, h);
                 },
                 [](const Bytes& b) {
                   kv::tag_variable_part_head h;
                   ASSERT_TRUE(kv::read_variable_part_head(b.data(), b.size(), h));
                   EXPECT_EQ(h.start, 40u);
                   EXPECT_EQ(h.compressed, 1u);
                   EXPECT_EQ(h.compressed_length, 300u);
                 },
                 [](const Bytes& b) {
                   // Unlike most packets here, this one has no size at offset 12: the part's
                   // start, 40, is there instead. The compressed flag and length follow only at 24
                   // and 28, after a stretch this check leaves alone.
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 40u);
                   EXPECT_EQ(kv::load_u32(b.data() + 24), 1u);
                   EXPECT_EQ(kv::load_u32(b.data() + 28), 300u);
                 }});
  // The asker comes first and the asked user second, at 16 and 20. The reply to this query turns
  // the order round, with the answerer at 16 and the asker at 20, so offsets cannot be carried
  // over from one to the other.
  out.push_back({"34 network details asked", kv::kCmdNetInfoQuery,
                 fixed_packet(kv::kNetinfoQuerySize, [](uint8_t* p) { kv::write_netinfo_query(p, 9, 7); }),
                 kv::kNetinfoQuerySize,
                 [](const uint8_t* p, size_t n) {
                   uint32_t a = 0, b = 0;
                   return kv::read_netinfo_query(p, static_cast<uint32_t>(n), a, b);
                 },
                 [](const Bytes& b) {
                   uint32_t asker = 0, asked = 0;
                   ASSERT_TRUE(kv::read_netinfo_query(b.data(), static_cast<uint32_t>(b.size()), asker, asked));
                   EXPECT_EQ(asker, 9u);
                   EXPECT_EQ(asked, 7u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 24u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 9u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 7u);
                 }});
  out.push_back({"35 network details answered", kv::kCmdRelayWithAddress,
                 fixed_packet(kv::kNetinfoReplySize,
                              [](uint8_t* p) {
                                kv::tag_netinfo_reply r = netinfo_case();
                                // The seen address and port are left empty for the first write and
                                // then put into the finished packet by set_netinfo_seen. That call
                                // has to come second, since writing the whole reply afterwards
                                // would replace them with the empty values. The checks then expect
                                // the same bytes as for a reply written in one go.
                                r.seen_address.clear();
                                r.seen_port = 0;
                                kv::write_netinfo_reply(p, r);
                                kv::set_netinfo_seen(p, "10.0.0.9", 5100);
                              }),
                 kv::kNetinfoReplySize,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_netinfo_reply r;
                   return kv::read_netinfo_reply(p, static_cast<uint32_t>(n), r);
                 },
                 [](const Bytes& b) {
                   kv::tag_netinfo_reply r, want = netinfo_case();
                   ASSERT_TRUE(kv::read_netinfo_reply(b.data(), static_cast<uint32_t>(b.size()), r));
                   EXPECT_EQ(r.answerer, want.answerer);
                   EXPECT_EQ(r.asker, want.asker);
                   EXPECT_EQ(r.seen_address, want.seen_address);
                   EXPECT_EQ(r.seen_port, want.seen_port);
                   EXPECT_EQ(r.lan_address, want.lan_address);
                   EXPECT_EQ(r.lan_port, want.lan_port);
                   EXPECT_EQ(r.mac_text, want.mac_text);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 288u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 7u);
                   EXPECT_EQ(kv::load_u32(b.data() + 20), 9u);
                   // The offsets add up from the field widths: a 32-byte address at 24, its port
                   // at 56, the second address at 60, its port at 92, then 192 bytes of hardware
                   // address text from 96. The end, 288, is the size recorded at offset 12.
                   EXPECT_EQ(kv::fixed_text(b.data() + 24, 32), "10.0.0.9");
                   EXPECT_EQ(kv::load_u32(b.data() + 56), 5100u);
                   EXPECT_EQ(kv::fixed_text(b.data() + 60, 32), "192.168.1.7");
                   EXPECT_EQ(kv::load_u32(b.data() + 92), 6200u);
                   EXPECT_EQ(kv::fixed_text(b.data() + 96, 192), "001122334455 66778899AABB");
                 }});
  out.push_back({"954 advert notice", kv::kCmdAdNotice,
                 fixed_packet(kv::kAdNoticeSize, [](uint8_t* p) { kv::write_ad_notice(p, 8); }), kv::kAdNoticeSize,
                 [](const uint8_t* p, size_t n) {
                   uint32_t kind = 0;
                   return kv::read_ad_notice(p, static_cast<uint32_t>(n), kind);
                 },
                 [](const Bytes& b) {
                   uint32_t kind = 0;
                   ASSERT_TRUE(kv::read_ad_notice(b.data(), static_cast<uint32_t>(b.size()), kind));
                   EXPECT_EQ(kind, 8u);
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 20u);
                   // The kind is read into a 32-bit variable but travels as a u16. Loading the two
                   // halves separately shows that the upper one, at 18, is zero.
                   EXPECT_EQ(kv::load_u16(b.data() + 16), 8);
                   EXPECT_EQ(kv::load_u16(b.data() + 18), 0);
                 }});
  out.push_back({"952 focus settings", kv::kCmdAdFocus, kv::write_ad_focus("[focus]\nurl=x\n"), kv::kAdFocusHeadSize,
                 [](const uint8_t* p, size_t n) {
                   std::string_view text;
                   return kv::read_ad_focus(p, static_cast<uint32_t>(n), text);
                 },
                 [](const Bytes& b) {
                   std::string_view text;
                   ASSERT_TRUE(kv::read_ad_focus(b.data(), static_cast<uint32_t>(b.size()), text));
                   EXPECT_EQ(text, "[focus]\nurl=x\n");
                 },
                 [](const Bytes& b) {
                   // Offset 0 counts the whole packet, 20 + 14 = 34, while offset 12 records only
                   // the 20-byte head and offset 16 the text's 14 characters. The text is compared
                   // up to the buffer's end, which shows that no terminator is sent.
                   EXPECT_EQ(kv::load_u32(b.data()), 34u);
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 20u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 14u);
                   EXPECT_EQ(std::string(b.begin() + 20, b.end()), "[focus]\nurl=x\n");
                 }});
  // This replaces the head size given in the row. The head announces 14 bytes of text, so a packet
  // cut anywhere inside that text has to be refused, not read as a shorter text.
  out.back().shortest = out.back().bytes.size();
  out.push_back({"955 advert settings", kv::kCmdMultiRelay,
                 kv::write_ad_settings_packet({1, 0, 300, 60, "http://ads/"}), 0,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_ad_settings s;
                   return kv::read_ad_settings(p, static_cast<uint32_t>(n), s);
                 },
                 [](const Bytes& b) {
                   kv::tag_ad_settings s;
                   ASSERT_TRUE(kv::read_ad_settings(b.data(), static_cast<uint32_t>(b.size()), s));
                   EXPECT_EQ(s.enabled, 1);
                   EXPECT_EQ(s.second, 0);
                   EXPECT_EQ(s.width, 300);
                   EXPECT_EQ(s.refresh, 60);
                   EXPECT_EQ(s.address, "http://ads/");
                   // Two functions produce this packet: write_ad_settings_packet for the row and
                   // write_ad_settings, which returns a string. Writing the settings just read
                   // must give back the row's bytes exactly, which keeps the two in step.
                   const std::string same = kv::write_ad_settings(s);
                   EXPECT_EQ(Bytes(same.begin(), same.end()), b);
                 },
                 [](const Bytes& b) {
                   // There is no size field at 12; the four u16 settings start there and end at
                   // 20. The address adds 11 characters and a terminator, which makes 32.
                   ASSERT_EQ(b.size(), 32u);
                   EXPECT_EQ(kv::load_u16(b.data() + 12), 1);
                   EXPECT_EQ(kv::load_u16(b.data() + 14), 0);
                   EXPECT_EQ(kv::load_u16(b.data() + 16), 300);
                   EXPECT_EQ(kv::load_u16(b.data() + 18), 60);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 20), "http://ads/");
                 }});
  // The address is the last field and its terminator the last byte. Without that byte the text has
  // no end inside the packet, so only the full length may be accepted.
  out.back().shortest = out.back().bytes.size();
  out.push_back({"1502 a piece asked for", kv::kCmdTransferPiece, kv::transfer_piece_request({4096, 77, 4096}), 22,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_piece_request r;
                   return kv::read_piece_request(p, static_cast<uint32_t>(n), r);
                 },
                 [](const Bytes& b) {
                   kv::tag_piece_request r;
                   ASSERT_TRUE(kv::read_piece_request(b.data(), static_cast<uint32_t>(b.size()), r));
                   // Offset and wanted count are both 4096 here, so the cookie of 77 between them
                   // marks the order. The layout check tells them apart by width as well: the
                   // offset is a u32 at 12, the count a u16 at 20.
                   EXPECT_EQ(r.offset, 4096u);
                   EXPECT_EQ(r.cookie, 77u);
                   EXPECT_EQ(r.want, 4096);
                 },
                 [](const Bytes& b) {
                   ASSERT_EQ(b.size(), 22u);
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 4096u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 77u);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 4096);
                 }});
  out.push_back({"1501 the size", kv::kCmdTransferSize, kv::transfer_size_reply32(0, 10000), 14,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_transfer_size s;
                   return kv::read_transfer_size32(p, static_cast<uint32_t>(n), s);
                 },
                 [](const Bytes& b) {
                   kv::tag_transfer_size s;
                   ASSERT_TRUE(kv::read_transfer_size32(b.data(), static_cast<uint32_t>(b.size()), s));
                   EXPECT_EQ(s.status, 0);
                   EXPECT_TRUE(s.has_size);
                   EXPECT_EQ(s.size, 10000u);
                   // The size is optional. Fourteen bytes end right after the u16 status, and such
                   // a reply is valid but carries no size. As s still says has_size from the read
                   // before, the reader must set it back to false itself.
                   ASSERT_TRUE(kv::read_transfer_size32(b.data(), 14, s));
                   EXPECT_FALSE(s.has_size);
                 },
                 [](const Bytes& b) {
                   ASSERT_EQ(b.size(), 18u);
                   EXPECT_EQ(kv::load_u16(b.data() + 12), 0);
                   EXPECT_EQ(kv::load_u32(b.data() + 14), 10000u);
                 }});
  {
    const uint8_t data[3] = {'a', 'b', 'c'};
    // The reply answers a request for 4096 bytes but has only three to give. The count at offset
    // 20 must be the 3 actually sent, not the number asked for, and the packet is 22 + 3 = 25
    // bytes. The array goes out of scope before the row is checked, so the packet has to hold its
    // own copy.
    out.push_back({"1503 a piece", kv::kCmdTransferData, kv::transfer_piece_reply({8192, 5, 4096}, data, 3), 25,
                   [](const uint8_t* p, size_t n) {
                     kv::tag_transfer_piece t;
                     return kv::read_transfer_piece(p, static_cast<uint32_t>(n), t);
                   },
                   [](const Bytes& b) {
                     kv::tag_transfer_piece t;
                     ASSERT_TRUE(kv::read_transfer_piece(b.data(), static_cast<uint32_t>(b.size()), t));
                     EXPECT_EQ(t.offset, 8192u);
                     EXPECT_EQ(t.cookie, 5u);
                     ASSERT_EQ(t.count, 3);
                     // The piece is raw data without a terminator, so the string is built with an
                     // explicit length. The assertion on the count just before it stops the check
                     // if fewer than three bytes were read.
                     EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), 3), "abc");
                   },
                   [](const Bytes& b) {
                     ASSERT_EQ(b.size(), 25u);
                     EXPECT_EQ(kv::load_u32(b.data() + 12), 8192u);
                     EXPECT_EQ(kv::load_u32(b.data() + 16), 5u);
                     EXPECT_EQ(kv::load_u16(b.data() + 20), 3);
                     EXPECT_EQ(b[22], 'a');
                   }});
  }
  return out;
}

TEST(SessionPackets, EachPairRoundTripsRefusesShortAndLaysOutItsBytes) { kvtest::expect_pair_rows(rows()); }

// The attach's texts and class are held to their limits; a text without its terminator is refused.
TEST(SessionPackets, AttachCutsItsTextsAndClass) {
  kv::tag_attach_fields f = attach_case();
  // Eighty characters come back as 63, which leaves room for a terminator in 64 bytes, and class 9
  // comes back as 5. An attach over its limits is thus shortened and still accepted, not refused.
  f.account = std::string(80, 'a');
  f.client_class = 9;
  kv::tag_attach_fields got;
  Bytes b = kv::write_attach(f);
  ASSERT_TRUE(kv::read_attach(b.data(), b.size(), got));
  EXPECT_EQ(got.account, std::string(63, 'a'));
  EXPECT_EQ(got.client_class, 5);

  // A longer text on the wire (another client's) is cut when read.
  Bytes wire(200, 0);
  kv::TMemPut put(wire.data(), static_cast<uint32_t>(wire.size()));
  // The packet is built by hand because it must hold a text longer than the limit. Its 12-byte
  // head is all zeros and is still accepted, so read_attach goes by the length passed to it and
  // not by the one at offset 0.
  put.put_zeros(12);
  put.put_u32(7);
  put.put_u32(0);
  put.put_u16(1);
  // The 70 characters fill offsets 22 to 91, with the terminator at 92. The final check passes a
  // length of 12 + 4 + 4 + 2 + 70 = 92, which leaves out just that terminator, so the refusal can
  // have no other cause within the text.
  put.put_string(std::string(70, 'd'));
  put.put_u16(2);
  put.put_string("bob");
  put.put_u16(0);
  ASSERT_FALSE(put.failed());
  ASSERT_TRUE(kv::read_attach(wire.data(), put.length(), got));
  EXPECT_EQ(got.client_text, std::string(63, 'd'));
  // Although only 63 characters are kept, the reader must step over all 70 and their terminator to
  // reach the next field. If it moved on by the shortened length, the class and the account would
  // be read from the middle of the first text.
  EXPECT_EQ(got.account, "bob");
  // No terminator inside the packet: refused.
  EXPECT_FALSE(kv::read_attach(wire.data(), 12 + 4 + 4 + 2 + 70, got));
}

// The status answer's database field as every server may write it: 0 is a database away, any
// other value one that answers; the code page comes through whatever the field holds.
TEST(SessionPackets, StatusAnswerReadsTheDatabaseFieldAsNotZero) {
  struct StatusRow {
    const char* what;
    uint32_t field;
    bool db_alive;
  } rows[] = {
      {"away", 0, false},
      {"answering, as our servers write it", 1, true},
      {"answering, another server's value", 2, true},
      {"answering, every bit set", 0xFFFFFFFFu, true},
  };
  for (const StatusRow& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes b(kv::kStatusReplySize);
    // The answer is written with false and the field at 20 is overwritten afterwards, in that
    // order, since the writer would replace the patched value. A true result can then come only
    // from the number in the row, such as 2 or 0xFFFFFFFF, which a comparison with 1 would get
    // wrong.
    kv::write_status_reply(b.data(), false, 937);
    kv::store_u32(b.data() + 20, r.field);
    kv::tag_status_reply got;
    ASSERT_TRUE(kv::read_status_reply(b.data(), b.size(), got));
    EXPECT_EQ(got.db_alive, r.db_alive);
    // The code page is checked in each row, including the one with the database away, because a
    // reader that gave up early on a zero field would lose it.
    EXPECT_EQ(got.charset_code, 937u);
  }
}

}  // namespace sessionpk
