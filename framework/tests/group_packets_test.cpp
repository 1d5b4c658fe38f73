// The contact-group packets: every pair reads back what it writes, refuses every packet shorter
// than its layout, and puts each field where both sides expect it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/group_packets.h"
#include "framework/packet.h"
#include "testkit/pair_checks.h"

namespace kv {
namespace {

// What a reader makes of the first `length` bytes: refused, or read (and equal to the case).
enum class Got { refused, other, same };

// Binds a reader to the fields it should yield, so that pairs with different field types fit in
// one table. Both are captured by copy, because the closure runs after the locals of rows() are
// gone. A successful read with wrong values comes back as other, not refused.
template <class Fields, class Read>
std::function<Got(const uint8_t*, size_t)> reads(Read read, const Fields& want) {
  return [=](const uint8_t* p, size_t length) {
    Fields got;
    if (!read(p, length, got)) return Got::refused;
    return got == want ? Got::same : Got::other;
  };
}

// One packet with its checks. The two functions hide the field type, which differs from row to
// row.
struct Row {
  const char* what;
  uint32_t command;
  std::vector<uint8_t> packet;
  std::function<Got(const uint8_t*, size_t)> read;
  std::function<void(const uint8_t*)> layout;  // the fields at their offsets, written out
};

// The writer gets a bare pointer, so the buffer must have its full size before the call. The
// command is a parameter because add, remove and move share this layout.
std::vector<uint8_t> member_request(uint32_t command, const tag_group_member_fields& f) {
  std::vector<uint8_t> p(kGroupMemberRequestSize);
  write_group_member_request(p.data(), command, f);
  return p;
}
std::vector<uint8_t> member_reply(uint32_t command, const tag_group_member_reply_fields& f) {
  std::vector<uint8_t> p(kGroupMemberReplySize);
  write_group_member_reply(p.data(), command, f);
  return p;
}
std::vector<uint8_t> name_request(uint32_t command, const tag_group_name_fields& f) {
  std::vector<uint8_t> p(kGroupNameRequestSize);
  write_group_name_request(p.data(), command, f);
  return p;
}
std::vector<uint8_t> name_reply(uint32_t command, const tag_group_name_reply_fields& f) {
  std::vector<uint8_t> p(kGroupNameReplySize);
  write_group_name_reply(p.data(), command, f);
  return p;
}

std::vector<Row> rows() {
  // Three different ids, so two swapped fields cannot pass unnoticed.
  const tag_group_member_fields member{.owner = 43, .uid = 42, .gid = 7};
  const tag_group_member_reply_fields member_done{.failed = false, .owner = 43, .uid = 42, .gid = 7};
  const tag_group_member_reply_fields member_failed{.failed = true, .owner = 43, .uid = 42, .gid = 7};
  const tag_group_name_fields create{.owner = 43, .gid = 0, .value = 3, .name = "Friends"};
  // The name holds a two-byte UTF-8 letter: 6 letters, 7 bytes, which must come back unchanged.
  const tag_group_name_fields rename{.owner = 43,
                                     .gid = 9,
                                     .value = 77,
                                     .name =
                                         "Fr\xC3\xBC"
                                         "nde"};
  const tag_group_name_reply_fields created{.failed = false, .gid = 9, .value = 3, .name = "Friends"};
  // 127 letters and a terminator fill the 128-byte name field exactly.
  const tag_group_name_reply_fields renamed{.failed = true, .gid = 9, .value = 77, .name = std::string(127, 'n')};
  const tag_group_delete_fields remove{.owner = 43, .gid = 9};
  const tag_group_delete_reply_fields removed{.failed = true, .gid = 9};
  std::vector<uint8_t> remove_packet(kGroupDeleteRequestSize), removed_packet(kGroupDeleteReplySize);
  write_group_delete_request(remove_packet.data(), remove);
  write_group_delete_reply(removed_packet.data(), removed);

  // 28 is where the last field ends, 24 + 4. One check serves all three member commands, since
  // their fields lie at the same offsets.
  auto member_layout = [](const uint8_t* p) {
    EXPECT_EQ(load_u32(p + 12), 28u);
    EXPECT_EQ(load_u32(p + 16), 43u) << "owner";
    EXPECT_EQ(load_u32(p + 20), 42u) << "contact";
    EXPECT_EQ(load_u32(p + 24), 7u) << "group";
  };
  // Makes a layout check for one expected result word, 0 for done and 1 for failed. The inner
  // lambda copies the word, because the parameter is gone by the time the check runs. The word
  // sits at 16 and pushes owner, contact and group 4 bytes further than in the request, to an end
  // at 32.
  auto member_reply_layout = [](uint32_t failed) {
    return [failed](const uint8_t* p) {
      EXPECT_EQ(load_u32(p + 12), 32u);
      EXPECT_EQ(load_u32(p + 16), failed);
      EXPECT_EQ(load_u32(p + 20), 43u) << "owner";
      EXPECT_EQ(load_u32(p + 24), 42u) << "contact";
      EXPECT_EQ(load_u32(p + 28), 7u) << "group";
    };
  };
  std::vector<Row> out;
  for (uint32_t command : {kCmdGroupMemberAdd, kCmdGroupMemberRemove, kCmdGroupMemberMove}) {
    out.push_back({"a contact request", command, member_request(command, member),
                   reads(read_group_member_request, member), member_layout});
    out.push_back({"a contact done", command, member_reply(command, member_done),
                   reads(read_group_member_reply, member_done), member_reply_layout(0)});
    out.push_back({"a contact failed", command, member_reply(command, member_failed),
                   reads(read_group_member_reply, member_failed), member_reply_layout(1)});
  }
  out.push_back({"a group created", kCmdGroupCreate, name_request(kCmdGroupCreate, create),
                 reads(read_group_name_request, create), [](const uint8_t* p) {
                   // The name field starts at 28 and is 128 bytes long: 28 + 128 = 156.
                   EXPECT_EQ(load_u32(p + 12), 156u);
                   EXPECT_EQ(load_u32(p + 16), 43u) << "owner";
                   EXPECT_EQ(load_u32(p + 20), 0u) << "no group yet";
                   EXPECT_EQ(load_u32(p + 24), 3u) << "kind";
                   EXPECT_EQ(fixed_text(p + 28, 128), "Friends");
                 }});
  // The answer carries the same command and length as the request. Only the row's choice of reader
  // tells them apart: the word at 16 is the owner in a request and the result in an answer.
  out.push_back({"its answer", kCmdGroupCreate, name_reply(kCmdGroupCreate, created),
                 reads(read_group_name_reply, created), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 156u);
                   EXPECT_EQ(load_u32(p + 16), 0u);
                   EXPECT_EQ(load_u32(p + 20), 9u) << "new group";
                   EXPECT_EQ(load_u32(p + 24), 3u) << "kind";
                   EXPECT_EQ(fixed_text(p + 28, 128), "Friends");
                 }});
  out.push_back({"a group renamed", kCmdGroupRename, name_request(kCmdGroupRename, rename),
                 reads(read_group_name_request, rename), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 16), 43u) << "owner";
                   EXPECT_EQ(load_u32(p + 20), 9u) << "group";
                   EXPECT_EQ(load_u32(p + 24), 77u) << "value";
                   EXPECT_EQ(fixed_text(p + 28, 128),
                             "Fr\xC3\xBC"
                             "nde");
                 }});
  out.push_back({"its answer, failed, with the longest name", kCmdGroupRename, name_reply(kCmdGroupRename, renamed),
                 reads(read_group_name_reply, renamed), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 16), 1u);
                   EXPECT_EQ(load_u32(p + 20), 9u) << "group";
                   EXPECT_EQ(load_u32(p + 24), 77u) << "value";
                   EXPECT_EQ(fixed_text(p + 28, 128), std::string(127, 'n'));
                   EXPECT_EQ(p[155], 0) << "the terminator fits";
                 }});
  out.push_back({"a group deleted", kCmdGroupDelete, remove_packet, reads(read_group_delete_request, remove),
                 [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 24u);
                   EXPECT_EQ(load_u32(p + 16), 43u) << "owner";
                   EXPECT_EQ(load_u32(p + 20), 9u) << "group";
                 }});
  // Request and answer are both 24 bytes here: the answer puts its result where the request has
  // the owner, and the group stays at 20.
  out.push_back(
      {"its answer", kCmdGroupDelete, removed_packet, reads(read_group_delete_reply, removed), [](const uint8_t* p) {
         EXPECT_EQ(load_u32(p + 12), 24u);
         EXPECT_EQ(load_u32(p + 16), 1u);
         EXPECT_EQ(load_u32(p + 20), 9u) << "group";
       }});
  return out;
}

TEST(GroupPackets, EveryPairReadsBackRefusesShortAndLaysOut) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(std::to_string(r.command) + ": " + r.what);
    // A failed ASSERT ends the whole test, later rows included, before the checks below load from
    // a packet too short for its head and the word at 12.
    ASSERT_GE(r.packet.size(), 16u);
    kvtest::expect_pair_head(r.packet, r.command);
    EXPECT_EQ(r.read(r.packet.data(), r.packet.size()), Got::same);
    // The predicate says whether the reader accepted the bytes, so a short read that yields wrong
    // fields counts as accepted, not as refused.
    kvtest::expect_refused_below(r.packet, r.packet.size(),
                                 [&](const uint8_t* p, size_t n) { return r.read(p, n) != Got::refused; });
    // A writer and a reader that swap the same two fields still agree with each other; the fixed
    // offsets catch that.
    r.layout(r.packet.data());
  }
}

TEST(GroupPackets, TheOwnerIsWhereTheKernelChecksIt) {
  EXPECT_EQ(kGroupActingAt, 16u);
  std::vector<uint8_t> p(kGroupNameRequestSize);
  // Only the owner is given, and its four bytes all differ, so an offset wrong by even one byte
  // changes the value loaded.
  write_group_name_request(p.data(), kCmdGroupCreate, {.owner = 0xA1B2C3D4u});
  EXPECT_EQ(load_u32(p.data() + kGroupActingAt), 0xA1B2C3D4u);
}

}  // namespace
}  // namespace kv
