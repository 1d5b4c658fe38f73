// The club packets: every pair reads back what it writes, refuses every packet shorter than its
// layout (a list cut short included), and puts each field where both sides expect it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/club_packets.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "testkit/pair_checks.h"

namespace kv {
namespace {

// What a reader makes of the first `length` bytes: refused, or read (and equal to the case).
enum class Got { refused, other, same };

// Binds a typed reader to the fields it should produce, so rows of different field types can share
// one signature. Fields is deduced from want, and the row's packet only has to be handed in later.
template <class Fields, class Read>
std::function<Got(const uint8_t*, size_t)> reads(Read read, const Fields& want) {
  // Captures by copy: the returned function is kept in a Row and called after the locals of rows()
  // are gone, so a reference to want would dangle.
  return [=](const uint8_t* p, size_t length) {
    // Fresh fields for each call, so whatever a refused read filled in cannot leak into the next
    // length tried.
    Fields got;
    if (!read(p, length, got)) return Got::refused;
    // A successful read with wrong values is kept apart from a refusal: the full packet must give
    // same, while a packet cut short fails the test on either same or other.
    return got == want ? Got::same : Got::other;
  };
}

// Size comes first because the caller must name it; the other two types are deduced. The writer
// gets a bare pointer and no length, so Size must cover everything it stores.
template <uint32_t Size, class Fields, class Write>
std::vector<uint8_t> written(Write write, const Fields& f) {
  // The buffer starts as zeros, so bytes a writer does not store read as 0 in the layout checks.
  std::vector<uint8_t> p(Size);
  write(p.data(), f);
  return p;
}

// One packet form with all its checks. A request and its reply can share a command number, so what
// tells them apart in a failure. The two functions hide the field type, which lets a single loop
// run every form.
struct Row {
  const char* what;
  uint32_t command;
  std::vector<uint8_t> packet;
  // Equals packet.size() where every byte counts. The create request, the leave and the join use
  // constants of their own, because their readers also take a shorter form.
  size_t needed;  // the shortest packet the reader takes
  std::function<Got(const uint8_t*, size_t)> read;
  std::function<void(const uint8_t*)> layout;  // the fields at their offsets, written out
};

// A 308 or 309 as the client reads it: the head, then the plain body.
struct tag_member_packet {
  tag_club_member_head_fields head;
  // Not a field of the packet: the reader derives it from the command number. It decides whether
  // passed, text1 and text2 stand before the member list.
  bool details = false;
  uint32_t passed = 0;
  std::string text1{}, text2{};
  std::vector<tag_club_member_record> members{};
  // Compares every field, so a plain list must also leave passed at 0 and both texts empty to
  // count as equal.
  bool operator==(const tag_member_packet&) const = default;
};

// Joins the separate head and body readers into one, so that reads() can treat these packets like
// the rest. On false, out may be partly filled.
bool read_member_packet(const uint8_t* p, size_t length, tag_member_packet& out) {
  // Must come first: it refuses a packet too short for the head, and only after that is it sound
  // to take the command from p.
  if (!read_club_member_head(p, length, out.head)) return false;
  out.details = packet_command(p) == kCmdClubDetails;
  // The body is read by a cursor that starts just behind the head and is bounded by length, so a
  // cut inside a text or a member record is refused.
  TMemGet in(p, static_cast<uint32_t>(length), kClubMemberHeadSize);
  if (out.details && (!in.get_u32(out.passed) || !in.get_string(out.text1) || !in.get_string(out.text2))) return false;
  return read_club_member_list(in, out.members);
}

// The writing side of read_member_packet: optional details first, then the list, in the order the
// reader takes them.
std::vector<uint8_t> member_packet(uint32_t command, const tag_member_packet& m) {
  // The body is built before the head because the head stores the size of the whole packet. Two
  // members give a body of 2 + 2 * 6 = 14 bytes, and 46 with the head of 32.
  std::vector<uint8_t> body;
  if (m.details) append_club_details_start(body, m.passed, m.text1, m.text2);
  append_club_member_list(body, m.members);
  std::vector<uint8_t> p(kClubMemberHeadSize);
  write_club_member_head(p.data(), command, static_cast<uint32_t>(p.size() + body.size()), m.head);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Builds every packet with the real writers and pairs it with a reader and a layout check. The
// layouts use plain numbers instead of the header's constants: a writer and reader that moved a
// field together would still agree with each other, but not with these offsets.
std::vector<Row> rows() {
  const tag_club_create_fields create{.owner = 43, .name = "Chess", .notice = "Moves", .jointype = 2};
  // The notice has 513 characters to fill its field of 514 bytes up to the terminator. That field
  // runs from 158 to the end of the packet at 672.
  const tag_club_created_fields created{
      .failed = false, .reason = 0, .cid = 501, .jointype = 1, .name = "Chess", .notice = std::string(513, 'n')};
  // A refused creation carries only the flag and the reason; the club number keeps its default and
  // must be written as 0.
  const tag_club_created_fields taken{.failed = true, .reason = 30};
  // Two users added and one removed: the different counts show up if the two lists are swapped.
  const tag_club_members_fields change{
      .cid = 501, .requester = 41, .passed = 41, .text1 = "Chess", .text2 = "Moves", .added = {2, 3}, .removed = {4}};
  const tag_club_leave_fields leave{.cid = 501, .uid = 42, .value = 1};
  // The value has four different bytes, so a swapped byte order or a cut to 16 bits would be
  // noticed.
  const tag_club_update_fields update{
      .cid = 501, .owner = 41, .name = "Go", .notice = "Stones", .jointype = 1, .value = 0xABCD1234u};
  const tag_club_updated_fields updated{
      .failed = true, .cid = 501, .owner = 41, .name = "Go", .notice = "Stones", .value = 0xABCD1234u};
  const tag_club_request_fields asked{.cid = 501, .value = 42};
  const tag_club_deleted_fields deleted{.failed = false, .cid = 501, .requester = 41};
  const tag_club_notice_fields notice{.cid = 501, .value = 42, .notice = "Stones"};
  const tag_club_join_fields join{.cid = 501, .owner = 41, .uid = 43, .type = 3, .jointype = 1, .name = "Go"};
  // A plain list leaves details off, so its body starts directly with the member count.
  tag_member_packet list{.head = {.cid = 501, .value = 42}, .members = {{41, 2}, {42, 0}}};
  tag_member_packet details{.head = {.cid = 501, .value = 41},
                            .details = true,
                            .passed = 41,
                            .text1 = "Go",
                            .text2 = "Stones",
                            .members = {{41, 2}}};

  std::vector<Row> out;
  out.push_back({"create", kCmdClubCreate, written<kClubCreateSize>(write_club_create_request, create),
                 kClubCreateRequestNeeded, reads(read_club_create_request, create), [](const uint8_t* p) {
                   // The word at 0 is the size of the whole packet and the word at 12 that of the
                   // fixed part. They are equal here because nothing follows the fixed part.
                   EXPECT_EQ(load_u32(p), 672u);
                   EXPECT_EQ(load_u32(p + 12), 672u);
                   EXPECT_EQ(load_u32(p + 16), 43u) << "owner";
                   EXPECT_EQ(fixed_text(p + 20, 128), "Chess");
                   EXPECT_EQ(fixed_text(p + 148, 512), "Moves");
                   EXPECT_EQ(load_u16(p + 660), 2u) << "join type";
                   // The join type ends at 662; the ten bytes from there to 672 must be zero.
                   for (int i = 662; i < 672; ++i) EXPECT_EQ(p[i], 0) << i;
                 }});
  out.push_back({"created", kCmdClubCreate, written<kClubCreateSize>(write_club_create_reply, created), kClubCreateSize,
                 reads(read_club_create_reply, created), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 672u);
                   EXPECT_EQ(load_u32(p + 16), 0u);
                   EXPECT_EQ(load_u32(p + 20), 0u);
                   EXPECT_EQ(load_u32(p + 24), 501u) << "club";
                   EXPECT_EQ(load_u16(p + 28), 1u) << "join type";
                   EXPECT_EQ(fixed_text(p + 30, 128), "Chess");
                   // Checks the longest notice: 158 + 513 = 671 is the last byte, and it has to
                   // hold the terminator.
                   EXPECT_EQ(fixed_text(p + 158, 514), std::string(513, 'n'));
                   EXPECT_EQ(p[671], 0) << "the terminator fits";
                 }});
  out.push_back({"a name taken", kCmdClubCreate, written<kClubCreateSize>(write_club_create_reply, taken),
                 kClubCreateSize, reads(read_club_create_reply, taken), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 16), 1u);
                   EXPECT_EQ(load_u32(p + 20), 30u);
                   EXPECT_EQ(load_u32(p + 24), 0u);
                 }});
  // The writer returns a buffer of its own size, since the lists vary in length. It is kept in a
  // variable because the row needs both the bytes and their number.
  const std::vector<uint8_t> change_packet = write_club_members_request(change);
  // Every cut is refused: inside the fixed part its size lies past the end, after it a list is short.
  out.push_back({"a member change", kCmdClubMembers, change_packet, change_packet.size(),
                 reads(read_club_members_request, change), [](const uint8_t* p) {
                   // 668 bytes of fixed part, then 4 + 2 * 4 for the added users and 4 + 4 for the
                   // removed one, make 688.
                   EXPECT_EQ(load_u32(p), 688u);
                   EXPECT_EQ(load_u32(p + 12), 668u) << "fixed size";
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 41u) << "acting";
                   EXPECT_EQ(load_u32(p + 24), 41u) << "passed on";
                   EXPECT_EQ(fixed_text(p + 28, 128), "Chess");
                   EXPECT_EQ(fixed_text(p + 156, 512), "Moves");
                   // Each list is a 32-bit count followed by its user numbers. The second list has
                   // no offset of its own: its count at 680 is found only by walking past the two
                   // numbers of the first.
                   EXPECT_EQ(load_u32(p + 668), 2u);
                   EXPECT_EQ(load_u32(p + 672), 2u);
                   EXPECT_EQ(load_u32(p + 676), 3u);
                   EXPECT_EQ(load_u32(p + 680), 1u);
                   EXPECT_EQ(load_u32(p + 684), 4u);
                 }});
  // The value at 24 is the last field, and the reader can do without it, hence a needed length of
  // its own.
  out.push_back({"a member leaving", kCmdClubLeave, written<kClubLeaveSize>(write_club_leave, leave), kClubLeaveNeeded,
                 reads(read_club_leave, leave), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 28u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 42u) << "leaving";
                   EXPECT_EQ(load_u32(p + 24), 1u) << "value";
                 }});
  out.push_back({"an update", kCmdClubUpdate, written<kClubUpdateSize>(write_club_update_request, update),
                 kClubUpdateSize, reads(read_club_update_request, update), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 672u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 41u) << "owner";
                   EXPECT_EQ(fixed_text(p + 24, 128), "Go");
                   EXPECT_EQ(fixed_text(p + 152, 512), "Stones");
                   // Two bytes of join type and two of zero fill the gap between the notice's end
                   // at 664 and the value at 668.
                   EXPECT_EQ(load_u16(p + 664), 1u) << "join type";
                   EXPECT_EQ(load_u16(p + 666), 0u);
                   EXPECT_EQ(load_u32(p + 668), 0xABCD1234u) << "value";
                 }});
  // The failure flag at 16 pushes the club, owner and texts four bytes further than in the
  // request. The notice then ends at 668, where the value stands in both directions.
  out.push_back({"its answer", kCmdClubUpdate, written<kClubUpdateSize>(write_club_update_reply, updated),
                 kClubUpdateSize, reads(read_club_update_reply, updated), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 672u);
                   EXPECT_EQ(load_u32(p + 16), 1u);
                   EXPECT_EQ(load_u32(p + 20), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 24), 41u) << "owner";
                   EXPECT_EQ(fixed_text(p + 28, 128), "Go");
                   EXPECT_EQ(fixed_text(p + 156, 512), "Stones");
                   EXPECT_EQ(load_u32(p + 668), 0xABCD1234u) << "value";
                 }});
  // One check for all three requests, as only their command differs; the command itself is checked
  // through the row's number in the test.
  auto request_layout = [](const uint8_t* p) {
    EXPECT_EQ(load_u32(p + 12), 24u);
    EXPECT_EQ(load_u32(p + 16), 501u) << "club";
    EXPECT_EQ(load_u32(p + 20), 42u) << "acting or echoed";
  };
  // The writer takes the command as an argument because these requests share one body. Each
  // command still gets its own row.
  for (uint32_t command : {kCmdClubDelete, kCmdClubNotice, kCmdClubMemberList}) {
    std::vector<uint8_t> p(kClubRequestSize);
    write_club_request(p.data(), command, asked);
    out.push_back({"a request", command, p, kClubRequestSize, reads(read_club_request, asked), request_layout});
  }
  out.push_back({"deleted", kCmdClubDelete, written<kClubDeleteReplySize>(write_club_delete_reply, deleted),
                 kClubDeleteReplySize, reads(read_club_delete_reply, deleted), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 28u);
                   EXPECT_EQ(load_u32(p + 16), 0u);
                   EXPECT_EQ(load_u32(p + 20), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 24), 41u) << "requester";
                 }});
  out.push_back({"the notice", kCmdClubNotice, written<kClubNoticeReplySize>(write_club_notice_reply, notice),
                 kClubNoticeReplySize, reads(read_club_notice_reply, notice), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 536u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 42u) << "echoed";
                   EXPECT_EQ(fixed_text(p + 24, 512), "Stones");
                 }});
  // The size depends on the members, so the packet's own length is the shortest accepted: one byte
  // less cuts into the last record.
  const std::vector<uint8_t> list_packet = member_packet(kCmdClubMemberList, list);
  out.push_back({"the member list", kCmdClubMemberList, list_packet, list_packet.size(),
                 reads(read_member_packet, list), [](const uint8_t* p) {
                   // The head of 32, a count of 2 and two records of 6 bytes: 32 + 2 + 12 = 46.
                   EXPECT_EQ(load_u32(p), 46u);
                   EXPECT_EQ(load_u32(p + 12), 32u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 42u) << "echoed";
                   EXPECT_EQ(load_u32(p + 24), 0u) << "plain";
                   EXPECT_EQ(load_u32(p + 28), 0u);
                   // This count has 16 bits, unlike those of a member change. Records are packed
                   // as 4 + 2 bytes without padding, so the second begins at 40.
                   EXPECT_EQ(load_u16(p + 32), 2u) << "members";
                   EXPECT_EQ(load_u32(p + 34), 41u);
                   EXPECT_EQ(load_u16(p + 38), 2u) << "the owner";
                   EXPECT_EQ(load_u32(p + 40), 42u);
                   EXPECT_EQ(load_u16(p + 44), 0u);
                 }});
  const std::vector<uint8_t> details_packet = member_packet(kCmdClubDetails, details);
  out.push_back({"a member change told", kCmdClubDetails, details_packet, details_packet.size(),
                 reads(read_member_packet, details), [](const uint8_t* p) {
                   // 32 for the head, 4 for the user passed on, 3 and 7 for the texts, 2 for the
                   // count and 6 for one record make 54.
                   EXPECT_EQ(load_u32(p), 54u);
                   EXPECT_EQ(load_u32(p + 20), 41u) << "who changed";
                   EXPECT_EQ(load_u32(p + 32), 41u) << "passed on";
                   // Texts in this body take only their length and a terminator: "Go" fills 36 to
                   // 38, "Stones" 39 to 45, and the count follows at 46. A longer text would shift
                   // everything behind it.
                   EXPECT_EQ(fixed_text(p + 36, 3), "Go");
                   EXPECT_EQ(fixed_text(p + 39, 7), "Stones");
                   EXPECT_EQ(load_u16(p + 46), 1u) << "members";
                   EXPECT_EQ(load_u32(p + 48), 41u);
                   EXPECT_EQ(load_u16(p + 52), 2u);
                 }});
  // The name is the last field, 128 bytes from 32 to 160. Its reader accepts a name cut short, so
  // needed is a constant below the full size.
  out.push_back({"a join", kCmdClubJoin, written<kClubJoinSize>(write_club_join, join), kClubJoinNeeded,
                 reads(read_club_join, join), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p + 12), 160u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   EXPECT_EQ(load_u32(p + 20), 41u) << "owner";
                   EXPECT_EQ(load_u32(p + 24), 43u) << "joining";
                   EXPECT_EQ(load_u16(p + 28), 3u) << "type";
                   EXPECT_EQ(load_u16(p + 30), 1u) << "join type";
                   EXPECT_EQ(fixed_text(p + 32, 128), "Go");
                 }});
  const tag_club_refusal_fields refusal{.cid = 501,
                                        .command = kCmdClubMembers,
                                        .limit = 3,
                                        .members = 3,
                                        .refused = {{44, kClubRefusedFull}, {99999, kClubRefusedNoUser}}};
  const std::vector<uint8_t> refusal_packet = write_club_refusal(refusal);
  out.push_back({"users not let in", kCmdClubRefused, refusal_packet, refusal_packet.size(),
                 reads(read_club_refusal, refusal), [](const uint8_t* p) {
                   // The records start at 36 and take 8 bytes each, a user and a reason: 36 + 2 *
                   // 8 = 52.
                   EXPECT_EQ(load_u32(p), 52u);
                   EXPECT_EQ(load_u32(p + 16), 501u) << "club";
                   // Written as a number, like the reasons below, so that a changed constant fails
                   // here although writer and reader would both follow it.
                   EXPECT_EQ(load_u32(p + 20), 301u) << "the command refused";
                   EXPECT_EQ(load_u32(p + 24), 3u) << "limit";
                   EXPECT_EQ(load_u32(p + 28), 3u) << "members";
                   EXPECT_EQ(load_u32(p + 32), 2u) << "records";
                   EXPECT_EQ(load_u32(p + 36), 44u);
                   EXPECT_EQ(load_u32(p + 40), 2u) << "full";
                   EXPECT_EQ(load_u32(p + 44), 99999u);
                   EXPECT_EQ(load_u32(p + 48), 1u) << "no user";
                 }});
  // Sets neither limit nor members, so both keep their defaults, and lists the reasons the packet
  // above does not use. Four records give 36 + 4 * 8 = 68 bytes.
  const tag_club_refusal_fields whole{
      .cid = 502,
      .command = kCmdClubJoin,
      .refused = {
          {45, kClubRefusedGone}, {46, kClubRefusedNotAllowed}, {47, kClubRefusedMember}, {48, kClubRefusedNotNow}}};
  const std::vector<uint8_t> whole_packet = write_club_refusal(whole);
  out.push_back({"a join refused for the club's sake, the sender's, the member's or the kernel's", kCmdClubRefused,
                 whole_packet, whole_packet.size(), reads(read_club_refusal, whole), [](const uint8_t* p) {
                   EXPECT_EQ(load_u32(p), 68u);
                   EXPECT_EQ(load_u32(p + 20), 310u) << "the command refused";
                   EXPECT_EQ(load_u32(p + 24), 0u) << "limit not read";
                   EXPECT_EQ(load_u32(p + 32), 4u) << "records";
                   // The reason is the second word of each record, so the four stand 8 bytes apart
                   // at 40, 48, 56 and 64.
                   EXPECT_EQ(load_u32(p + 40), 3u) << "the club gone";
                   EXPECT_EQ(load_u32(p + 48), 4u) << "not the sender's to let in";
                   EXPECT_EQ(load_u32(p + 56), 5u) << "a member already";
                   EXPECT_EQ(load_u32(p + 64), 6u) << "not now";
                 }});
  return out;
}

TEST(ClubPackets, EveryPairReadsBackRefusesShortAndLaysOut) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(std::to_string(r.command) + ": " + r.what);
    // An assertion that ends the test, because the checks below read the head from the raw bytes.
    ASSERT_GE(r.packet.size(), 16u);
    kvtest::expect_pair_head(r.packet, r.command);
    EXPECT_EQ(r.read(r.packet.data(), r.packet.size()), Got::same);
    // The callback says whether the reader took the packet at all. A cut packet read with wrong
    // values counts as taken and so fails too.
    kvtest::expect_refused_below(r.packet, r.needed,
                                 [&](const uint8_t* p, size_t n) { return r.read(p, n) != Got::refused; });
    // Gets only a pointer and reads at fixed offsets.
    r.layout(r.packet.data());
  }
}

// The kernel takes the short forms of 300, 302 and 310 as it always has: the join type is the last
// field it reads of a 300, the value of a 302 is 0 when missing, the name of a 310 is what the
// packet holds.
TEST(ClubPackets, ShortFormsTheKernelTakes) {
  tag_club_create_fields create;
  std::vector<uint8_t> c = written<kClubCreateSize>(write_club_create_request, tag_club_create_fields{.jointype = 2});
  // The buffer is full size and only the length passed is short. The join type 2 must still
  // arrive, so the shortest form has to reach past that field.
  ASSERT_TRUE(read_club_create_request(c.data(), kClubCreateRequestNeeded, create));
  EXPECT_EQ(create.jointype, 2u);

  tag_club_leave_fields leave;
  std::vector<uint8_t> l =
      written<kClubLeaveSize>(write_club_leave, tag_club_leave_fields{.cid = 5, .uid = 6, .value = 1});
  // The bytes of value 1 still lie in the buffer behind the given length. Getting 0 shows that the
  // reader goes by the length and not by what happens to follow.
  ASSERT_TRUE(read_club_leave(l.data(), kClubLeaveNeeded, leave));
  EXPECT_EQ(leave, (tag_club_leave_fields{.cid = 5, .uid = 6, .value = 0}));

  tag_club_join_fields join;
  std::vector<uint8_t> j = written<kClubJoinSize>(write_club_join, tag_club_join_fields{.cid = 5, .name = "Chess"});
  // 35 is the name's offset 32 plus three letters, so the name has no terminator. The copy into a
  // smaller buffer takes the remaining letters out of reach.
  const std::vector<uint8_t> short_join(j.begin(), j.begin() + 35);
  ASSERT_TRUE(read_club_join(short_join.data(), short_join.size(), join));
  EXPECT_EQ(join.name, "Che");
}

// A member change whose fixed size lies outside the packet or below its own fields is refused; one
// whose lists start later than 668 is read from there.
TEST(ClubPackets, MemberChangeTrustsNoFixedSize) {
  std::vector<uint8_t> p = write_club_members_request({.cid = 1, .requester = 2, .added = {7}});
  tag_club_members_fields got;
  // The packet has 668 + 4 + 4 + 4 = 680 bytes. 27 is one short of the end of the three leading
  // numbers at 28, 681 is one past the packet, and with the largest value a 32-bit sum would wrap
  // round.
  for (uint32_t fixed : {0u, 27u, static_cast<uint32_t>(p.size()) + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(fixed);
    // Only this word changes between rounds, so it alone can be the cause of the refusal.
    store_u32(p.data() + 12, fixed);
    EXPECT_FALSE(read_club_members_request(p.data(), p.size(), got));
  }
  // A new packet, because the loop left a bad fixed size in the first one.
  std::vector<uint8_t> later = write_club_members_request({.cid = 1, .requester = 2, .added = {7}});
  // Moves the lists to 672. A reader that still started at 668 would take the four zeros as an
  // empty added list and the 7 as removed, which the last two checks would catch.
  later.insert(later.begin() + kClubMembersFixed, 4, uint8_t{0});
  store_u32(later.data() + 12, kClubMembersFixed + 4);
  ASSERT_TRUE(read_club_members_request(later.data(), later.size(), got));
  EXPECT_EQ(got.added, std::vector<uint32_t>{7});
  EXPECT_TRUE(got.removed.empty());
}

// Ties the constants to the offsets in the layouts above. A create has no club number yet, so its
// owner comes first at 16; in the others the club is at 16 and the acting user at 20.
TEST(ClubPackets, TheActingUserIsWhereTheKernelChecksIt) {
  EXPECT_EQ(kClubCreateActingAt, 16u);
  EXPECT_EQ(kClubMembersActingAt, 20u);
  EXPECT_EQ(kClubUpdateActingAt, 20u);
  EXPECT_EQ(kClubDeleteActingAt, 20u);
}

}  // namespace
}  // namespace kv
