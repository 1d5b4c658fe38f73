// The chat message packets: each pair round-trips, its reader refuses every length shorter than
// its layout (a list or a text cut short included), and one case per command has its bytes where
// the packet table puts them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/message_packets.h"
#include "framework/packet.h"
#include "testkit/pair_checks.h"

namespace messagepk {

using Bytes = std::vector<uint8_t>;

using Row = kvtest::PairRow;

// Five characters with no terminating NUL, so a reader must go by the length field. They make the
// inner packet 20 + 5 = 25 bytes long.
const uint8_t kPacked[5] = {'z', 'l', 'i', 'b', '!'};

// Status 0 and message id 0. The outer tests carry this 25-byte packet inside theirs.
Bytes inner_case() { return kv::write_inner_message(0, 0, kPacked, sizeof kPacked); }

// The record keeps a pointer into inner, not a copy, so inner must outlive the record. Pass 1 for
// a single target (42, no list name) or 3 for the named list: any count above 1 gets the same
// three targets, and only 3 agrees with them.
kv::tag_outer_message outer_case(const Bytes& inner, uint16_t count) {
  kv::tag_outer_message m;
  m.target_kind = 0;
  m.sender = 41;
  m.count = count;
  m.list_flag = count > 1 ? 1 : 0;
  m.list_name = count > 1 ? "team" : "";
  m.targets = count > 1 ? std::vector<uint32_t>{42, 43, 44} : std::vector<uint32_t>{42};
  m.preview_flag = 1;
  m.preview = "Bob : hi";
  m.inner = inner.data();
  // The record holds this length in 16 bits, so an inner packet above 65535 bytes would be cut to
  // its low half here.
  m.inner_length = static_cast<uint16_t>(inner.size());
  return m;
}

// Reads b back and compares it with the record that outer_case builds for the same count, so the
// count must be the one b was written with.
void same_outer(const Bytes& b, uint16_t count) {
  static const Bytes inner = inner_case();
  const kv::tag_outer_message want = outer_case(inner, count);
  kv::tag_outer_message m;
  // A refused read ends the helper here, as the fields of m mean nothing then.
  ASSERT_EQ(kv::read_outer_message(b.data(), b.size(), m), kv::Touter_read::ok);
  EXPECT_EQ(m.target_kind, want.target_kind);
  EXPECT_EQ(m.sender, want.sender);
  EXPECT_EQ(m.count, want.count);
  EXPECT_EQ(m.list_flag, want.list_flag);
  EXPECT_EQ(m.list_name, want.list_name);
  EXPECT_EQ(m.targets, want.targets);
  EXPECT_EQ(m.preview_flag, want.preview_flag);
  EXPECT_EQ(m.preview, want.preview);
  // The length must match before it is used as the end of the range copied out of m.inner.
  ASSERT_EQ(m.inner_length, inner.size());
  EXPECT_EQ(Bytes(m.inner, m.inner + m.inner_length), inner);
}

// A row gives its name, command, packet, shortest length the reader takes, the reader, a check of
// the values read back and a check of the raw offsets. Expected offsets are plain numbers, so a
// layout change that writer and reader share still fails.
std::vector<Row> rows() {
  static const Bytes inner = inner_case();
  std::vector<Row> out;
  // The shortest length equals the whole 25 bytes: the packed length at 18 promises five bytes
  // after offset 20, so even a cut of one byte leaves the promise unmet.
  out.push_back({"1002 inner packet", kv::kCmdMessage, kv::write_inner_message(1, 77, kPacked, sizeof kPacked), 25,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_inner_message m;
                   return kv::read_inner_message(p, n, m);
                 },
                 [](const Bytes& b) {
                   kv::tag_inner_message m;
                   ASSERT_TRUE(kv::read_inner_message(b.data(), b.size(), m));
                   EXPECT_EQ(m.status, 1);
                   EXPECT_EQ(m.message_id, 77u);
                   ASSERT_EQ(m.packed_length, sizeof kPacked);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.packed), 5), "zlib!");
                   // Starts at a value the packet does not hold, so the 1 expected below can only
                   // come from the read.
                   uint16_t status = 9;
                   EXPECT_TRUE(kv::read_inner_status(b.data(), kv::kInnerStatusEnd, status));
                   EXPECT_EQ(status, 1);
                   // The status fills bytes 12 and 13. One byte fewer is refused although the
                   // buffer holds more, since the reader must trust the length it is given.
                   EXPECT_FALSE(kv::read_inner_status(b.data(), kv::kInnerStatusEnd - 1, status));
                   // The setters patch a packet in place, so they work on a copy and leave the
                   // row's own bytes as written.
                   Bytes c = b;
                   // Sets status and id in one call, where set_inner_message_id below changes the
                   // id alone. The stored status still being there after the id becomes 0 shows
                   // that the second setter leaves its neighbour as it was.
                   kv::set_inner_delivery(c.data(), kv::kMessageStatusStored, 99);
                   ASSERT_TRUE(kv::read_inner_message(c.data(), c.size(), m));
                   EXPECT_EQ(m.message_id, 99u);
                   kv::set_inner_message_id(c.data(), 0);
                   ASSERT_TRUE(kv::read_inner_message(c.data(), c.size(), m));
                   EXPECT_EQ(m.message_id, 0u);
                   EXPECT_EQ(m.status, kv::kMessageStatusStored);
                 },
                 [](const Bytes& b) {
                   // Stops before the fixed offsets below are read from a packet that is too short
                   // for them.
                   ASSERT_EQ(b.size(), 25u);
                   EXPECT_EQ(kv::load_u32(b.data()), 25u);
                   EXPECT_EQ(kv::load_u16(b.data() + 12), 1);
                   EXPECT_EQ(kv::load_u32(b.data() + 14), 77u);
                   EXPECT_EQ(kv::load_u16(b.data() + 18), 5);
                   EXPECT_EQ(b[20], 'z');
                 }});
  {
    // Filled with 0xEE beforehand, so that a field the writer skipped cannot pass as a correct
    // one.
    Bytes end(kv::kEndOfQueueSize, 0xEE);
    kv::write_end_of_queue(end.data());
    // This packet ends right after its status, so it is read with read_inner_status; it has no id
    // or packed length for read_inner_message to find.
    out.push_back({"1002 end of the stored messages", kv::kCmdMessage, end, kv::kInnerStatusEnd,
                   [](const uint8_t* p, size_t n) {
                     uint16_t status = 0;
                     return kv::read_inner_status(p, n, status);
                   },
                   [](const Bytes& b) {
                     uint16_t status = 0;
                     ASSERT_TRUE(kv::read_inner_status(b.data(), b.size(), status));
                     EXPECT_EQ(status, kv::kMessageStatusEnd);
                   },
                   [](const Bytes& b) {
                     // 12 bytes of head and 2 of status.
                     EXPECT_EQ(kv::load_u32(b.data()), 14u);
                     EXPECT_EQ(kv::load_u16(b.data() + 12), 2);
                   }});
  }
  // The 0 holds the place of the shortest length, which is the packet's full size and is known
  // only once the packet is built; it is set right after the push.
  out.push_back({"1002 outer message to one user", kv::kCmdMessage, kv::write_outer_message(outer_case(inner, 1)), 0,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_outer_message m;
                   return kv::read_outer_message(p, n, m) == kv::Touter_read::ok;
                 },
                 [](const Bytes& b) { same_outer(b, 1); },
                 [](const Bytes& b) {
                   // Offsets for one target: kind 12, sender 14, count 18, list flag 20, target
                   // 22, preview flag 26, preview 28. "Bob : hi" takes 8 characters and a NUL, so
                   // the inner length is at 37 and the inner packet at 39.
                   EXPECT_EQ(kv::load_u16(b.data() + 12), 0);
                   EXPECT_EQ(kv::load_u32(b.data() + 14), 41u);
                   EXPECT_EQ(kv::load_u16(b.data() + 18), 1);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 0);
                   EXPECT_EQ(kv::load_u32(b.data() + 22), 42u);
                   EXPECT_EQ(kv::load_u16(b.data() + 26), 1);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 28), "Bob : hi");
                   EXPECT_EQ(kv::load_u16(b.data() + 37), 25);
                   EXPECT_EQ(kv::load_u32(b.data() + 39), 25u);  // the inner packet's own length
                   EXPECT_EQ(b.size(), 39u + 25);
                 }});
  // Must come before the next push_back, as back() means the row just added. The inner packet
  // closes the layout, so no shorter length is whole.
  out.back().shortest = out.back().bytes.size();
  // With the list flag set, a name stands between the flag and the targets and moves whatever
  // follows it.
  out.push_back({"1002 outer message to a named list", kv::kCmdMessage, kv::write_outer_message(outer_case(inner, 3)),
                 0,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_outer_message m;
                   return kv::read_outer_message(p, n, m) == kv::Touter_read::ok;
                 },
                 [](const Bytes& b) { same_outer(b, 3); },
                 [](const Bytes& b) {
                   EXPECT_EQ(kv::load_u16(b.data() + 18), 3);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 1);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 22), "team");
                   // "team" and its NUL fill 22 to 26, so the targets start at 27, four bytes
                   // apart, and the preview flag comes at 27 + 3 * 4 = 39.
                   EXPECT_EQ(kv::load_u32(b.data() + 27), 42u);
                   EXPECT_EQ(kv::load_u32(b.data() + 31), 43u);
                   EXPECT_EQ(kv::load_u32(b.data() + 35), 44u);
                   EXPECT_EQ(kv::load_u16(b.data() + 39), 1);
                 }});
  out.back().shortest = out.back().bytes.size();
  // Only the id is required, so the shortest length ends at the id and not at the text.
  out.push_back({"1003 acknowledgement", kv::kCmdMessageAck, kv::write_message_ack(77, "pkg"), kv::kMessageAckIdEnd,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_message_ack a;
                   return kv::read_message_ack(p, n, a);
                 },
                 [](const Bytes& b) {
                   kv::tag_message_ack a;
                   ASSERT_TRUE(kv::read_message_ack(b.data(), b.size(), a));
                   EXPECT_EQ(a.message_id, 77u);
                   EXPECT_EQ(a.object, "pkg");
                   ASSERT_TRUE(kv::read_message_ack(b.data(), b.size() - 1, a));  // the text cut: none
                   // The record still held "pkg" from the read before, so the reader has to clear
                   // the text, not just leave it alone.
                   EXPECT_EQ(a.object, "");
                 },
                 [](const Bytes& b) {
                   ASSERT_EQ(b.size(), 20u);
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 77u);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 16), "pkg");
                 }});
  // Uid, message id, text flag and text make 12 + 4 + 4 + 2 + 4 = 26 bytes. The reader already
  // accepts the packet once both ids are there.
  out.push_back({"25 next stored message", kv::kCmdFetchStored, kv::write_fetch_stored({7, 77, 1, "obj"}),
                 kv::kFetchStoredReadEnd,
                 [](const uint8_t* p, size_t n) {
                   kv::tag_fetch_stored f;
                   return kv::read_fetch_stored(p, n, f);
                 },
                 [](const Bytes& b) {
                   kv::tag_fetch_stored f;
                   ASSERT_TRUE(kv::read_fetch_stored(b.data(), b.size(), f));
                   EXPECT_EQ(f.uid, 7u);
                   EXPECT_EQ(f.message_id, 77u);
                   EXPECT_EQ(f.text_flag, 1);
                   EXPECT_EQ(f.text, "obj");
                   // Cut before the flag, the packet still reads. The flag must come back as 0
                   // although the record held 1 from the full read.
                   ASSERT_TRUE(kv::read_fetch_stored(b.data(), kv::kFetchStoredReadEnd, f));
                   EXPECT_EQ(f.text_flag, 0);
                 },
                 [](const Bytes& b) {
                   ASSERT_EQ(b.size(), 26u);
                   EXPECT_EQ(kv::load_u32(b.data() + 12), 7u);
                   EXPECT_EQ(kv::load_u32(b.data() + 16), 77u);
                   EXPECT_EQ(kv::load_u16(b.data() + 20), 1);
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 22), "obj");
                 }});
  return out;
}

TEST(MessagePackets, EachPairRoundTripsRefusesShortAndLaysOutItsBytes) { kvtest::expect_pair_rows(rows()); }

// A cut-short outer message says where it was cut, so the kernel counts each refusal apart.
TEST(MessagePackets, OuterMessageSaysWhereItWasCut) {
  // Kept in a local because the records passed to write_outer_message point into it.
  const Bytes inner = inner_case();
  const Bytes one = kv::write_outer_message(outer_case(inner, 1));
  const Bytes list = kv::write_outer_message(outer_case(inner, 3));
  // Lengths fall one byte short of a field's end. For one target, 21 splits the list flag, 25 the
  // target and 27 the preview flag, 36 drops the preview's NUL, 38 splits the inner length and 63
  // drops the last inner byte. For the list, 26 drops the name's NUL and 38 splits the third
  // target.
  const struct {
    const Bytes* packet;
    size_t length;
    kv::Touter_read want;
  } rows[] = {
      {&one, 21, kv::Touter_read::head},       {&one, 25, kv::Touter_read::target},
      {&one, 27, kv::Touter_read::preview},    {&one, 36, kv::Touter_read::preview},
      {&one, 38, kv::Touter_read::inner},      {&one, 63, kv::Touter_read::inner},
      {&list, 26, kv::Touter_read::list_name}, {&list, 38, kv::Touter_read::targets},
      {&one, one.size(), kv::Touter_read::ok}, {&list, list.size(), kv::Touter_read::ok},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    kv::tag_outer_message m;
    EXPECT_EQ(kv::read_outer_message(r.packet->data(), r.length, m), r.want);
  }
}

// The payload has no packet head: five 32-bit words make 20 bytes, then three texts follow with
// their NULs. "hello" takes 6, the 19-character time 20 and the empty text 1, which gives 47.
TEST(MessagePackets, PayloadHeadAndTexts) {
  // The five values all differ, so two swapped fields cannot pass.
  kv::tag_message_head h{2, 501, 41, 42, 1};
  const Bytes p = kv::write_message_payload(h, "hello", "2026-01-01 10:00:00", "");
  ASSERT_EQ(p.size(), 20u + 6 + 20 + 1);
  EXPECT_EQ(kv::load_u32(p.data()), 2u);
  EXPECT_EQ(kv::load_u32(p.data() + 4), 501u);
  EXPECT_EQ(kv::load_u32(p.data() + 8), 41u);
  EXPECT_EQ(kv::load_u32(p.data() + 12), 42u);
  EXPECT_EQ(kv::load_u32(p.data() + 16), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + 20), "hello");
  kv::tag_message_head got;
  ASSERT_TRUE(kv::read_message_head(p.data(), p.size(), got));
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(got.club, 501u);
  EXPECT_EQ(got.sender, 41u);
  EXPECT_EQ(got.recipient, 42u);
  EXPECT_EQ(got.sender_status, 1u);
  // Every length below the head's size is refused, zero included.
  for (size_t n = 0; n < kv::kMessageHeadBytes; ++n) EXPECT_FALSE(kv::read_message_head(p.data(), n, got));
}

// The sender is at 14 in a message and at 12 in a document, so the reader has to look at the
// command before it picks an offset.
TEST(MessagePackets, ContentSenderOfAMessageAndADocument) {
  const Bytes inner = inner_case();
  const Bytes message = kv::write_outer_message(outer_case(inner, 1));
  Bytes document(40, 0);
  kv::write_packet_head(document.data(), kv::kCmdDocument, 40);
  kv::store_u32(document.data() + 12, 55);
  // Differs from the message in its command word alone, so the refusal below can only be due to
  // the command.
  Bytes other = message;
  kv::store_u32(other.data() + 4, kv::kCmdMessageAck);
  uint32_t sender = 0;
  EXPECT_TRUE(kv::read_content_sender(message.data(), message.size(), sender));
  EXPECT_EQ(sender, 41u);
  EXPECT_TRUE(kv::read_content_sender(document.data(), document.size(), sender));
  EXPECT_EQ(sender, 55u);
  EXPECT_FALSE(kv::read_content_sender(other.data(), other.size(), sender));
  // The sender fills bytes 14 to 17 and needs a length of 18; 17 is one short.
  EXPECT_FALSE(kv::read_content_sender(message.data(), 17, sender));
}

}  // namespace messagepk
