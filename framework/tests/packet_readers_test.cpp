// Every reader of framework/*_packets.h under attack, one row per reader: the packet its writer
// makes cut at every length, each count or offset it carries set one past its bytes and to the
// largest value its field holds, each text that runs to its terminator left without one, and the
// body filled with 0xFF (every count huge) or with text bytes (no terminator anywhere). Each attack
// lies in a buffer of its own length, so that a read past the end trips the address checker; the
// reader refuses what it cannot read and makes no allocation larger than a fixed bound over the
// bytes it was given. A new pair adds its row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/account_packets.h"
#include "framework/ad_packets.h"
#include "framework/club_packets.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/group_packets.h"
#include "framework/login_packets.h"
#include "framework/message_packets.h"
#include "framework/netinfo_packets.h"
#include "framework/notice_packets.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"
#include "framework/relay_packets.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
#include "testkit/allocation_watch.h"

// A namespace of its own: the folder's tests compile in batches, and their file-local names meet.
namespace kv::packet_attacks {
namespace {

using Bytes = std::vector<uint8_t>;
using Read = std::function<bool(const uint8_t*, size_t)>;

// A number in the packet that says how many bytes or entries follow, or where they start.
struct Count {
  // Where the number is stored in the packet, counted from the packet's first byte.
  size_t at;
  int width;            // 2 or 4 bytes
  bool offset = false;  // where bytes start: one past its bytes is one past the packet's end
};

// Rows are filled by position, so the order of the fields matters and a new one belongs at the end
// with a default. A row may stop after least when its packet has no count and no text that runs to
// a terminator.
struct Row {
  const char* what;
  Bytes packet;  // as its writer makes it
  Read read;
  size_t least;                 // the reader refuses every shorter cut
  std::vector<Count> counts{};  // each refused one past its bytes and at its largest value
  // Where a text starts that runs to its terminator: with every byte from there on a text byte,
  // the reader refuses the packet (unless texts_may_run_out).
  size_t text_at = 0;
  bool texts_may_run_out = false;      // the reader takes a text cut by the packet's end, as documented
  bool count_takes_what_came = false;  // the reader takes what of a declared length arrived
};

// A reader into a scratch record of type F.
template <class F>
Read into(bool (*read)(const uint8_t*, size_t, F&)) {
  // The record is made anew for each read, so nothing from an earlier packet can hide a field the
  // reader left unset. The reader is held by value, as the lambda outlives this call.
  return [read](const uint8_t* p, size_t n) {
    F f{};
    return read(p, n, f);
  };
}

// N must cover what the writer stores, since the writer gets a pointer without a length. Bytes it
// does not write stay zero.
template <size_t N, class W>
Bytes fixed(W write) {
  Bytes b(N, 0);
  write(b.data());
  return b;
}

// The largest single allocation a read of n bytes may make: texts and lists copied out of the
// packet, and a fixed margin.
size_t allocation_bound(size_t n) { return 4096 + 2 * n; }

// Reads `bytes` from a buffer of exactly their length; the allocation it made is held to the bound.
bool read_alone(const Row& r, const Bytes& bytes, const std::string& attack) {
  // The copy is made before the watch starts, so it is not counted among the reader's allocations,
  // and its block ends where the packet ends.
  const Bytes own(bytes);
  bool ok = false, watched = false;
  size_t largest = 0;
  {
    // The scope ends the watch before the failure messages below build strings of their own.
    kvtest::AllocationWatch watch;
    // An empty packet is passed as a null pointer, so a reader must look at the length before it
    // touches a byte.
    ok = r.read(own.empty() ? nullptr : own.data(), own.size());
    // Kept in a local because the watch is gone when the bound is checked.
    watched = watch.available();
    largest = watch.largest();
  }
  // Where the watch is not available the bound goes unchecked, and the read itself still counts.
  if (watched) {
    // A 60-byte packet may lead to one block of at most 4096 + 120 = 4216 bytes. A reader that
    // reserved 65535 four-byte entries on the word of a count would ask for 262140 and fail here.
    EXPECT_LE(largest, allocation_bound(own.size())) << attack << ": an allocation sized by the packet";
  }
  return ok;
}

// Overwrites the number in place, keeping the low 16 bits for a 2-byte field. The caller makes
// sure that the field lies inside the packet.
void set_count(Bytes& b, const Count& c, uint32_t v) {
  if (c.width == 2)
    store_u16(&b[c.at], static_cast<uint16_t>(v));
  else
    store_u32(&b[c.at], v);
}
// Reads back what the writer stored, so that one past it need not be spelled out in the rows.
uint32_t get_count(const Bytes& b, const Count& c) { return c.width == 2 ? load_u16(&b[c.at]) : load_u32(&b[c.at]); }

// Runs one row through the whole packet, the cuts, the counts, the unended text and the filled
// bodies. Each step starts from the unchanged r.packet, so the changes do not add up. A failed
// ASSERT leaves this function and so drops the rest of this row only.
void attack(const Row& r) {
  SCOPED_TRACE(r.what);
  // A least beyond the packet's size would demand a refusal of every cut and hide a wrong row.
  ASSERT_GE(r.packet.size(), r.least);
  EXPECT_TRUE(read_alone(r, r.packet, "the whole packet")) << "the whole packet reads";
  // Starts with the empty packet and stops one byte short of the whole, which was read above.
  for (size_t n = 0; n < r.packet.size(); ++n) {
    const Bytes cut(r.packet.begin(), r.packet.begin() + static_cast<long>(n));
    const bool ok = read_alone(r, cut, "cut at " + std::to_string(n));
    // A cut of least bytes or more may be taken or refused. It is read all the same, for the
    // address checker and the allocation bound.
    if (n < r.least) {
      EXPECT_FALSE(ok) << "cut at " << n;
    }
  }
  for (const Count& c : r.counts) {
    // Guards the indexing in get_count and set_count against a row with a wrong offset.
    ASSERT_LE(c.at + c.width, r.packet.size());
    const uint32_t largest = c.width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    Bytes past = r.packet;
    // A count goes from, say, 5 to 6 with bytes for only 5. An offset in a 60-byte packet becomes
    // 61 rather than 60, because an offset equal to the size could still stand for an empty part.
    set_count(past, c, c.offset ? static_cast<uint32_t>(r.packet.size() + 1) : get_count(r.packet, c) + 1);
    const bool one_past = read_alone(r, past, "a count one past");
    // The read has already run, so such a row is still held to its bytes and to the allocation
    // bound; just the refusal is not asked for.
    if (!r.count_takes_what_came) {
      EXPECT_FALSE(one_past) << "the count at " << c.at << " one past its bytes";
    }
    // Taken from the original again, so that the count from the step before does not linger.
    Bytes huge = r.packet;
    set_count(huge, c, largest);
    const bool at_largest = read_alone(r, huge, "a huge count");
    if (!r.count_takes_what_came) {
      EXPECT_FALSE(at_largest) << "the count at " << c.at << " at its largest";
    }
  }
  // Zero means that the row has no such text.
  if (r.text_at != 0) {
    ASSERT_LT(r.text_at, r.packet.size());
    Bytes unended = r.packet;
    // Overwrites to the packet's very end, so later texts, counts and lists go too and no stray
    // NUL is left to end the text by accident.
    std::fill(unended.begin() + static_cast<long>(r.text_at), unended.end(), uint8_t{'x'});
    const bool ok = read_alone(r, unended, "a text without its end");
    if (!r.texts_may_run_out) {
      EXPECT_FALSE(ok) << "the text from " << r.text_at << " has no end";
    }
  }
  // Whatever a stranger fills the body with: every count and offset huge, or no terminator at all.
  for (uint8_t fill : {uint8_t{0xFF}, uint8_t{'x'}}) {
    // Two passes, one with 255 and one with 120, the code of 'x'.
    Bytes filled = r.packet;
    // The first 12 bytes stay as written, so that a reader gets past the packet head and into the
    // body. The min keeps the start inside a packet shorter than that.
    std::fill(filled.begin() + std::min<size_t>(12, filled.size()), filled.end(), fill);
    // The result is dropped on purpose: a packet made of plain fixed fields may well accept these
    // values. What counts is that the read stays within its bytes and its bound.
    read_alone(r, filled, "a body of " + std::to_string(fill));
  }
}

// ---- rows, by header

std::vector<Row> account_rows() {
  // Rows with fixed-width fields come from fixed, while writers of variable length return the
  // buffer themselves. Where least is a constant other than the packet's size, the cuts between
  // the two are read but not judged.
  std::vector<Row> out;
  out.push_back({"17 own password change", fixed<kPasswordChangeSize>([](uint8_t* b) {
                   write_password_change(b, {7, "old", "new"});
                 }),
                 into<tag_password_change_fields>(read_password_change), kPasswordChangeLeast});
  {
    const uint8_t list[6] = {1, 2, 3, 4, 5, 6};
    tag_register_info_fields f;
    f.open = true;
    f.count = 2;
    // The word at 12 says where the six bytes start, so it is marked as an offset and gets the
    // packet's size plus one, not its own value plus one.
    out.push_back({"1010 sign-up settings",
                   write_register_info(f, list, sizeof list),
                   into<tag_register_info_fields>(read_register_info),
                   kRegisterInfoHead,
                   {{12, 4, true}}});
  }
  out.push_back({"1011 a new account", fixed<kRegisterRequestSize>([](uint8_t* b) {
                   write_register_request(b, {1, 3, "anna", "Anna", true, "0123456789abcdef0123456789abcdef", 0, 0});
                 }),
                 into<tag_register_request_fields>(read_register_request), kRegisterRequestSize});
  out.push_back({"1012 the registration's result", fixed<kRegisterReplySize>([](uint8_t* b) {
                   write_register_reply(b, {false, 0, 9, "anna"});
                 }),
                 into<tag_register_reply_fields>(read_register_reply), kRegisterReplySize});
  out.push_back({"1013 a new account's notice", fixed<kNewAccountSize>([](uint8_t* b) {
                   write_new_account(b, {3, 9, "anna", "Anna", 1});
                 }),
                 into<tag_new_account_fields>(read_new_account), kNewAccountLeast});
  // The count at 20 covers two entries of kOrderEntrySize bytes. Raised to 3 it asks for an entry
  // that is not there.
  out.push_back({"5001 display orders",
                 write_dept_order({5, {{1, 10, 2}, {0, 11, 3}}}),
                 into<tag_dept_order_fields>(read_dept_order),
                 kDeptOrderHead + 2 * kOrderEntrySize,
                 {{20, 2}}});
  {
    const Bytes p = write_dept_create({.value = 5, .pdid = 1, .level = 2, .order = 3, .name = "Sales"});
    // The name starts at 32 and its NUL closes the packet, so least is the full size: a cut of one
    // byte already leaves the name without an end.
    out.push_back({"5003 create a department", p, into<tag_dept_create_fields>(read_dept_create), p.size(), {}, 32});
  }
  out.push_back({"5003's answer", fixed<kDeptCreateReplySize>([](uint8_t* b) {
                   write_dept_create_reply(b, {.value = 5, .name = "Sales", .did = 12});
                 }),
                 into<tag_dept_create_fields>(read_dept_create_reply), kDeptCreateReplySize});
  // Deletion has a fixed size, whereas the rename below ends in a text and gets its size from the
  // writer.
  out.push_back({"5004 delete a department", fixed<kDeptDeleteSize>([](uint8_t* b) {
                   write_dept_delete(b, {5, 12, "", false});
                 }),
                 into<tag_dept_change_fields>(read_dept_delete), kDeptDeleteSize});
  {
    const Bytes p = write_dept_rename({5, 12, "Sales"});
    out.push_back({"5005 rename a department", p, into<tag_dept_change_fields>(read_dept_rename), p.size(), {}, 24});
  }
  // The answers to 5004 and 5005 share a writer and a reader but not a size. The reader is given
  // no command, so it has to tell the two apart from the packet itself.
  out.push_back({"5004's answer", fixed<kDeptDeleteReplySize>([](uint8_t* b) {
                   write_dept_change_reply(b, kCmdDeptDelete, {5, 12, "", false});
                 }),
                 into<tag_dept_change_fields>(read_dept_change_reply), kDeptDeleteReplySize});
  out.push_back({"5005's answer", fixed<kDeptRenameReplySize>([](uint8_t* b) {
                   write_dept_change_reply(b, kCmdDeptRename, {5, 12, "Sales"});
                 }),
                 into<tag_dept_change_fields>(read_dept_change_reply), kDeptRenameReplySize});
  {
    const Bytes p = write_account_check("anna");
    // The scratch record is a plain string here, as the account name is the one value read.
    out.push_back({"5006 does an account exist", p, into<std::string>(read_account_check), p.size(), {}, 24});
  }
  out.push_back({"5006's answer", fixed<kAccountCheckReplySize>([](uint8_t* b) { write_account_check_reply(b, true); }),
                 into<bool>(read_account_check_reply), kAccountCheckReplySize});
  // Two commands with one layout; the reader takes a further size, which differs between them.
  const std::vector<std::pair<uint32_t, size_t>> id_texts = {{kCmdPasswordReset, kPasswordResetKeep},
                                                             {kCmdDeptNoChat, kNoChatKeep}};
  for (const auto& [command, keep] : id_texts) {
    const Bytes p = write_id_text(command, {9, "text"});
    // The row's lambda runs long after this loop has ended, so it captures its own copy of the
    // number.
    const size_t k = keep;
    // The reader has a fourth argument and does not match the signature that into takes, hence the
    // lambda.
    out.push_back({command == kCmdPasswordReset ? "5008 reset a password" : "5009 a department's chat restriction",
                   p,
                   [k](const uint8_t* b, size_t n) {
                     tag_id_text_fields f;
                     return read_id_text(b, n, k, f);
                   },
                   p.size(),
                   {},
                   20});
  }
  out.push_back({"5009's answer", fixed<kNoChatReplySize>([](uint8_t* b) {
                   write_nochat_reply(b, {9, "text"});
                 }),
                 into<tag_id_text_fields>(read_nochat_reply), kNoChatReplySize});
  return out;
}

std::vector<Row> ad_rows() {
  std::vector<Row> out;
  {
    const Bytes p = write_ad_focus("focus=1\n");
    // The readers of this header take a 32-bit length, so they are wrapped instead of passed to
    // into. Of the two numbers, the word at 12 is an offset and the one at 16 a count, so the
    // first is set past the packet's end and the second raised by one.
    out.push_back({"952 the focus settings",
                   p,
                   [](const uint8_t* b, size_t n) {
                     std::string_view text;
                     return read_ad_focus(b, static_cast<uint32_t>(n), text);
                   },
                   p.size(),
                   {{12, 4, true}, {16, 4}}});
  }
  out.push_back({"954 an advert notice", fixed<kAdNoticeSize>([](uint8_t* b) { write_ad_notice(b, 3); }),
                 [](const uint8_t* b, size_t n) {
                   uint32_t kind = 0;
                   return read_ad_notice(b, static_cast<uint32_t>(n), kind);
                 },
                 kAdNoticeSize});
  {
    const Bytes p = write_ad_settings_packet({1, 1, 200, 60, "http://ads.example/a"});
    // The text begins right after the fixed head and its end is the packet's end, so any cut is
    // refused.
    out.push_back({"955 the chat window's advert settings",
                   p,
                   [](const uint8_t* b, size_t n) {
                     tag_ad_settings s;
                     return read_ad_settings(b, static_cast<uint32_t>(n), s);
                   },
                   p.size(),
                   {},
                   kAdSettingsHeadSize});
  }
  return out;
}

std::vector<Row> club_rows() {
  std::vector<Row> out;
  // Request and answer have the same size, but the reader of the request is content with
  // kClubCreateRequestNeeded bytes while the reader of the answer wants them all.
  out.push_back({"300 create a club", fixed<kClubCreateSize>([](uint8_t* b) {
                   write_club_create_request(b, {.owner = 7, .name = "Tea", .notice = "n", .jointype = 1});
                 }),
                 into<tag_club_create_fields>(read_club_create_request), kClubCreateRequestNeeded});
  out.push_back({"300's answer", fixed<kClubCreateSize>([](uint8_t* b) {
                   write_club_create_reply(b, {.cid = 4, .name = "Tea", .notice = "n"});
                 }),
                 into<tag_club_created_fields>(read_club_create_reply), kClubCreateSize});
  {
    // Both lists are filled, with two added members and one removed, so that the reader has to
    // walk through the one to reach the other.
    tag_club_members_fields f;
    f.cid = 4;
    f.requester = 7;
    f.text1 = "Tea";
    f.added = {8, 9};
    f.removed = {10};
    const Bytes p = write_club_members_request(f);
    // The word at 12 is an offset and is set past the packet's end; the number at
    // kClubMembersFixed + 12 is a count and goes up by one.
    out.push_back({"301 change a club's members",
                   p,
                   into<tag_club_members_fields>(read_club_members_request),
                   p.size(),
                   {{12, 4, true}, {kClubMembersFixed + 12, 4}}});
  }
  out.push_back({"302 leave a club", fixed<kClubLeaveSize>([](uint8_t* b) {
                   write_club_leave(b, {4, 8, 1});
                 }),
                 into<tag_club_leave_fields>(read_club_leave), kClubLeaveNeeded});
  // Request and answer of 303 have one size but separate readers and records, so each direction
  // has its row.
  out.push_back({"303 change a club", fixed<kClubUpdateSize>([](uint8_t* b) {
                   write_club_update_request(b, {.cid = 4, .owner = 7, .name = "Tea"});
                 }),
                 into<tag_club_update_fields>(read_club_update_request), kClubUpdateSize});
  out.push_back({"303's answer", fixed<kClubUpdateSize>([](uint8_t* b) {
                   write_club_update_reply(b, {.cid = 4, .owner = 7, .name = "Tea"});
                 }),
                 into<tag_club_updated_fields>(read_club_update_reply), kClubUpdateSize});
  out.push_back({"306 delete a club", fixed<kClubRequestSize>([](uint8_t* b) {
                   write_club_request(b, kCmdClubDelete, {4, 7});
                 }),
                 into<tag_club_request_fields>(read_club_request), kClubRequestSize});
  out.push_back({"306's answer", fixed<kClubDeleteReplySize>([](uint8_t* b) {
                   write_club_delete_reply(b, {false, 4, 7});
                 }),
                 into<tag_club_deleted_fields>(read_club_delete_reply), kClubDeleteReplySize});
  out.push_back({"307's answer", fixed<kClubNoticeReplySize>([](uint8_t* b) {
                   write_club_notice_reply(b, {4, 7, "n"});
                 }),
                 into<tag_club_notice_fields>(read_club_notice_reply), kClubNoticeReplySize});
  {
    // Room for the head comes first and the list is appended behind it. The head is written last
    // because it carries the total length, and p.data() is taken only then because appending may
    // have moved the buffer.
    Bytes p(kClubMemberHeadSize, 0);
    append_club_member_list(p, {{8, 1}, {9, 0}});
    write_club_member_head(p.data(), kCmdClubMemberList, static_cast<uint32_t>(p.size()), {.cid = 4, .value = 7});
    // The same packet serves two rows. The head's reader must take it without its list, so least
    // is the head's size here and the full size in the next row.
    out.push_back({"308 a club's members: the head", p, into<tag_club_member_head_fields>(read_club_member_head),
                   kClubMemberHeadSize});
    out.push_back({"308 a club's members: the list",
                   p,
                   [](const uint8_t* b, size_t n) {
                     TMemGet in(b, static_cast<uint32_t>(n), kClubMemberHeadSize);
                     std::vector<tag_club_member_record> members;
                     // A cut shorter than the head puts the start position past the end, which
                     // failed() reports; the list is read only if it does not.
                     return !in.failed() && read_club_member_list(in, members);
                   },
                   p.size(),
                   {{kClubMemberHeadSize, 2}}});
  }
  out.push_back({"310 join a club", fixed<kClubJoinSize>([](uint8_t* b) {
                   write_club_join(b, {.cid = 4, .owner = 7, .uid = 8, .name = "Tea"});
                 }),
                 into<tag_club_join_fields>(read_club_join), kClubJoinNeeded});
  return out;
}

std::vector<Row> document_rows() {
  std::vector<Row> out;
  out.push_back({"1005 fetch a stored document", fixed<kDocumentFetchSize>([](uint8_t* b) {
                   write_document_fetch(b, {7, 1});
                 }),
                 into<tag_document_fetch_fields>(read_document_fetch), kDocumentFetchSize});
  {
    // Two ids and an empty last field. The ids take 8 bytes, which puts the last field's length at
    // kDocumentStoreHeadSize + 8; raised from 0 to 1 it promises a byte that is not there.
    const Bytes p = write_document_store({7, {8, 9}, {}});
    out.push_back({"1006 store a document",
                   p,
                   into<tag_document_store_fields>(read_document_store),
                   p.size(),
                   {{16, 2}, {kDocumentStoreHeadSize + 8, 2}}});
  }
  {
    const Bytes p = write_document({kDocumentFetched, 12, {1, 2, 3, 4}});
    // The length at 18 holds 4 for the four bytes behind it, and 5 must be refused.
    out.push_back({"1006 the document", p, into<tag_document_fields>(read_document), p.size(), {{18, 2}}});
  }
  {
    // Three texts follow the fixed part one after another. The unended-text attack begins at the
    // first, so none of the three finds its NUL.
    const Bytes p = write_offline_file_body({7, 8, 1000, "a.txt", "guid", "12:00"});
    out.push_back({"an offline file's body",
                   p,
                   into<tag_offline_file_body_fields>(read_offline_file_body),
                   p.size(),
                   {},
                   kOfflineFileBodyHeadSize});
  }
  return out;
}

std::vector<Row> group_rows() {
  std::vector<Row> out;
  // These packets have neither counts nor texts that run on, so the cuts and the filled bodies are
  // what tests them.
  out.push_back({"601 a contact request", fixed<kGroupMemberRequestSize>([](uint8_t* b) {
                   write_group_member_request(b, kCmdGroupMemberAdd, {43, 42, 7});
                 }),
                 into<tag_group_member_fields>(read_group_member_request), kGroupMemberRequestSize});
  out.push_back({"601's answer", fixed<kGroupMemberReplySize>([](uint8_t* b) {
                   write_group_member_reply(b, kCmdGroupMemberAdd, {false, 43, 42, 7});
                 }),
                 into<tag_group_member_reply_fields>(read_group_member_reply), kGroupMemberReplySize});
  // The name lies in a field of fixed width. The body filled with 'x' leaves that field without a
  // NUL, and the reader has to stop at the field's width.
  out.push_back({"604 create a group", fixed<kGroupNameRequestSize>([](uint8_t* b) {
                   write_group_name_request(b, kCmdGroupCreate, {43, 0, 3, "Friends"});
                 }),
                 into<tag_group_name_fields>(read_group_name_request), kGroupNameRequestSize});
  out.push_back({"604's answer", fixed<kGroupNameReplySize>([](uint8_t* b) {
                   write_group_name_reply(b, kCmdGroupCreate, {false, 9, 3, "Friends"});
                 }),
                 into<tag_group_name_reply_fields>(read_group_name_reply), kGroupNameReplySize});
  out.push_back({"605 delete a group", fixed<kGroupDeleteRequestSize>([](uint8_t* b) {
                   write_group_delete_request(b, {43, 9});
                 }),
                 into<tag_group_delete_fields>(read_group_delete_request), kGroupDeleteRequestSize});
  out.push_back({"605's answer", fixed<kGroupDeleteReplySize>([](uint8_t* b) {
                   write_group_delete_reply(b, {false, 9});
                 }),
                 into<tag_group_delete_reply_fields>(read_group_delete_reply), kGroupDeleteReplySize});
  return out;
}

std::vector<Row> login_rows() {
  std::vector<Row> out;
  // The request has one fixed size, and its reader refuses anything shorter.
  out.push_back({"12 sign in", fixed<kLoginRequestSize>([](uint8_t* b) {
                   write_login_request(b, "anna", "0123456789abcdef0123456789abcdef", "10.0.0.2", 5000);
                 }),
                 into<tag_login_request_fields>(read_login_request), kLoginRequestSize});
  return out;
}

std::vector<Row> message_rows() {
  std::vector<Row> out;
  // Declared out here because both the inner packet and the outer record below are built from it.
  const uint8_t packed[5] = {1, 2, 3, 4, 5};
  {
    // One packet, two readers: the status is readable as soon as its own bytes are there, while
    // the full reader needs the five packed bytes that the count at 18 announces.
    const Bytes p = write_inner_message(kMessageStatusStored, 77, packed, sizeof packed);
    out.push_back({"1002 the inner packet's status", p,
                   [](const uint8_t* b, size_t n) {
                     uint16_t status = 0;
                     return read_inner_status(b, n, status);
                   },
                   kInnerStatusEnd});
    out.push_back({"1002 the inner packet", p, into<tag_inner_message>(read_inner_message), p.size(), {{18, 2}}});
  }
  {
    // The payload has no packet head, so the 12 bytes that the filling step keeps are its first
    // three words here. The texts may be cut away, as the reader stops after the head.
    const Bytes p = write_message_payload({1, 0, 7, 8, 0}, "hello", "12:00", "");
    out.push_back({"a message's payload head", p, into<tag_message_head>(read_message_head), kMessageHeadBytes});
  }
  // Turns the reader's result into the yes or no that a row needs; every value other than ok
  // counts as a refusal.
  const auto outer = [](const uint8_t* b, size_t n) {
    tag_outer_message m;
    return read_outer_message(b, n, m) == Touter_read::ok;
  };
  {
    tag_outer_message m;
    m.sender = 7;
    m.count = 2;
    m.list_flag = 1;
    m.list_name = "team";
    m.targets = {8, 9};
    m.preview_flag = 1;
    m.preview = "hello";
    // The record only points at the bytes, which must therefore stay alive until
    // write_outer_message has run.
    m.inner = packed;
    m.inner_length = sizeof packed;
    const Bytes p = write_outer_message(m);
    // The inner length sits in the two bytes before the 5 inner bytes: the packet has 50 bytes, so
    // 50 - 5 - 2 = 43. The unended text starts at the list name, offset 14 + 8 = 22, and takes the
    // targets and the preview with it.
    out.push_back({"1002 the outer message with a list name and a preview",
                   p,
                   outer,
                   p.size(),
                   {{p.size() - sizeof packed - 2, 2}},
                   kOuterSenderOffset + 8});
  }
  {
    // Without a list name or inner bytes the packet ends in the inner length, which is 0 and
    // becomes 1 with nothing behind it. The target count at 18 is attacked here as well, going
    // from 2 to 3.
    tag_outer_message m;
    m.sender = 7;
    m.count = 2;
    m.targets = {8, 9};
    const Bytes p = write_outer_message(m);
    out.push_back({"1002 the outer message to two users", p, outer, p.size(), {{18, 2}, {p.size() - 2, 2}}});
  }
  {
    tag_outer_message m;
    m.sender = 7;
    m.targets = {8};
    const Bytes p = write_outer_message(m);
    // The sender is all that is read, so a message cut right behind it is accepted, whatever it
    // lacks.
    out.push_back({"the sender of a 1002", p,
                   [](const uint8_t* b, size_t n) {
                     uint32_t sender = 0;
                     return read_content_sender(b, n, sender);
                   },
                   kOuterSenderOffset + 4});
  }
  {
    const Bytes p = write_message_ack(77, "obj");
    // The text begins where least ends. With its NUL gone the reader may still accept the packet,
    // since the id is complete.
    out.push_back({"1003 the acknowledgement",
                   p,
                   into<tag_message_ack>(read_message_ack),
                   kMessageAckIdEnd,
                   {},
                   kMessageAckIdEnd,
                   true});
  }
  {
    const Bytes p = write_fetch_stored({7, 77, 1, "text"});
    // The 2-byte flag stands between the part that is required and the text, hence the 2 added to
    // the text's start.
    out.push_back({"25 the next stored message",
                   p,
                   into<tag_fetch_stored>(read_fetch_stored),
                   kFetchStoredReadEnd,
                   {},
                   kFetchStoredReadEnd + 2,
                   true});
  }
  return out;
}

std::vector<Row> netinfo_rows() {
  std::vector<Row> out;
  // The reader hands back two separate numbers and takes a 32-bit length, so it needs a lambda in
  // place of into.
  out.push_back({"a network question", fixed<kNetinfoQuerySize>([](uint8_t* b) { write_netinfo_query(b, 7, 8); }),
                 [](const uint8_t* b, size_t n) {
                   uint32_t asker = 0, asked = 0;
                   return read_netinfo_query(b, static_cast<uint32_t>(n), asker, asked);
                 },
                 kNetinfoQuerySize});
  // The texts lie in a packet of fixed size, so least is all of it and no text start is given.
  out.push_back({"a network answer", fixed<kNetinfoReplySize>([](uint8_t* b) {
                   write_netinfo_reply(b, {8, 7, "", 0, "10.0.0.2", 5000, "00:11:22:33:44:55"});
                 }),
                 [](const uint8_t* b, size_t n) {
                   tag_netinfo_reply r;
                   return read_netinfo_reply(b, static_cast<uint32_t>(n), r);
                 },
                 kNetinfoReplySize});
  return out;
}

std::vector<Row> notice_rows() {
  std::vector<Row> out;
  // The three disk notices have fixed sizes and are refused at any shorter length; the file notice
  // below them is the one that may lose its texts.
  out.push_back({"a disk file's notice", fixed<kDiskFileNoticeSize>([](uint8_t* b) {
                   write_disk_file_notice(b, {7, 1, "\\a.txt", 10});
                 }),
                 into<tag_disk_file_notice_fields>(read_disk_file_notice), kDiskFileNoticeSize});
  out.push_back({"a shared disk's notice", fixed<kDiskShareNoticeSize>([](uint8_t* b) {
                   write_disk_share_notice(b, {3, 7, 1, "\\a.txt", 10});
                 }),
                 into<tag_disk_share_notice_fields>(read_disk_share_notice), kDiskShareNoticeSize});
  out.push_back({"a disk rename's notice", fixed<kDiskRenameNoticeSize>([](uint8_t* b) {
                   write_disk_rename_notice(b, {3, 7, 1, "\\a.txt", "\\b.txt", false});
                 }),
                 into<tag_disk_rename_notice_fields>(read_disk_rename_notice), kDiskRenameNoticeSize});
  {
    tag_file_notice_fields f;
    f.first_id = 12;
    f.kind = 1;
    f.sender = 7;
    f.time_text = "12:00";
    f.name = "a.txt";
    const Bytes p = write_file_notice(f);
    // The head is enough for the reader, and the texts start right behind it, so the same constant
    // serves as least and as the text's start.
    out.push_back({"1007 a file notice",
                   p,
                   into<tag_file_notice_fields>(read_file_notice),
                   kFileNoticeHeadSize,
                   {},
                   kFileNoticeHeadSize,
                   true});
  }
  return out;
}

std::vector<Row> profile_rows() {
  std::vector<Row> out;
  // The writer takes the command as an argument; the row uses one command to test the shared
  // layout of two numbers.
  out.push_back({"two words", fixed<kTwoWordsSize>([](uint8_t* b) { write_two_words(b, kCmdPasswordChange, 7, 1); }),
                 into<tag_two_words_fields>(read_two_words), kTwoWordsSize});
  // The writer fills kNameChangeSize bytes, but the reader asks for kNameChangeRequestSize only,
  // so least is taken from the reader's side.
  out.push_back({"16 display name and signature", fixed<kNameChangeSize>([](uint8_t* b) {
                   write_name_change(b, {7, "Anna", "hi", 1, 1});
                 }),
                 into<tag_name_change_fields>(read_name_change), kNameChangeRequestSize});
  out.push_back({"19 profile query", fixed<kProfileQueryPacketSize>([](uint8_t* b) {
                   write_profile_query(b, {7, 8, 1});
                 }),
                 into<tag_profile_query_fields>(read_profile_query), kProfileQueryPacketSize});
  {
    tag_profile_reply_fields f;
    f.uid = 8;
    f.version = 3;
    f.profile.age = 30;
    f.profile.texts[0] = "555";
    const Bytes p = write_profile_reply(f, 4096);
    // The variable part is found through the offset at 12. The text attack starts four bytes into
    // that part, so those four bytes keep their values and the reader gets as far as the texts.
    out.push_back({"20 profile",
                   p,
                   into<tag_profile_reply_fields>(read_profile_reply),
                   p.size(),
                   {{12, 4, true}},
                   kProfileReplyHead + 4});
  }
  {
    // Both parts are switched on, so the reader has to get through the basic texts before it
    // reaches the extended ones. Only texts[9] is filled there, which leaves empty texts ahead of
    // it.
    tag_profile_save_fields f;
    f.uid = 7;
    f.has_basic = true;
    f.basic[0] = "Anna";
    f.has_extended = true;
    f.extended.texts[9] = "others";
    const Bytes p = write_profile_save(f, 4096);
    out.push_back({"21 profile save",
                   p,
                   into<tag_profile_save_fields>(read_profile_save),
                   p.size(),
                   {{12, 4, true}},
                   kProfileSaveFixed + 4});
  }
  out.push_back({"23 a user's changed profile", fixed<kUserInfoSize>([](uint8_t* b) {
                   write_user_info(b, {8, 1, "Anna", "hi", "555", "clerk", "556"});
                 }),
                 into<tag_user_info_fields>(read_user_info), kUserInfoSize});
  // The reader accepts less than the writer's full size, from kRemarkLeast on.
  out.push_back({"24 remark", fixed<kRemarkSize>([](uint8_t* b) {
                   write_remark(b, {7, 8, "boss"});
                 }),
                 into<tag_remark_fields>(read_remark), kRemarkLeast});
  // Both commands share one packet size and one reader but require different lengths, so the
  // required length is passed to the reader as an argument.
  const std::vector<std::pair<uint32_t, uint32_t>> checks = {{kCmdPhotoCrcUpdate, kPhotoCrcLeast},
                                                             {kCmdPhotoCheck, kPhotoCheckLeast}};
  for (const auto& [command, least] : checks) {
    // The lambdas get plain copies. The writer's lambda runs at once, but the reader's is kept in
    // the row after the loop has moved on.
    const uint32_t l = least, c = command;
    out.push_back({c == kCmdPhotoCrcUpdate ? "28 own photo checksum" : "30 photo check",
                   fixed<kPhotoCrcSize>([c](uint8_t* b) {
                     write_photo_crc(b, c, {7, "abc"});
                   }),
                   [l](const uint8_t* b, size_t n) {
                     tag_photo_crc_fields f;
                     return read_photo_crc(b, n, l, f);
                   },
                   least});
  }
  {
    const Bytes p = write_uid_list(kCmdPhotoFiles, {7, 8, 9});
    // The count at 12 holds 3, one for each id; 4 would need four more bytes.
    out.push_back({"36 users with a photo", p, into<std::vector<uint32_t>>(read_uid_list), p.size(), {{12, 2}}});
  }
  return out;
}

std::vector<Row> relay_rows() {
  std::vector<Row> out;
  // The writer returns a buffer of its own, while the reader needs only the first
  // kP2pHelloReadSize bytes of it.
  out.push_back({"2001 the offer", write_p2p_hello({7, 8, 99, 0, "a.txt", 1000, "10.0.0.2", 5000}),
                 into<tag_p2p_hello_fields>(read_p2p_hello), kP2pHelloReadSize});
  {
    const Bytes p = fixed<kP2pAddressSize>([](uint8_t* b) {
      tag_p2p_address_fields f;
      f.sender = 7;
      f.receiver = 8;
      f.name = "a.txt";
      f.size = 1000;
      write_p2p_address(b, f);
    });
    // Read twice from the same bytes: the route ends with the target's address field, so its
    // reader must accept a packet cut there, which the full reader in the next row refuses.
    out.push_back({"2002 the offer delivered: its route", p, into<tag_p2p_route>(read_p2p_route),
                   kP2pAddressTargetAt + kP2pAddressField});
    out.push_back({"2002 the offer delivered", p, into<tag_p2p_address_fields>(read_p2p_address), kP2pAddressSize});
  }
  out.push_back({"2003 a probe", write_p2p_probe({7, 8, 1, "10.0.0.1", "10.0.0.2", "10.0.0.3", 5000}),
                 into<tag_p2p_probe_fields>(read_p2p_probe), kP2pProbeSize});
  out.push_back({"2004 forwarded", write_p2p_forward(kCmdP2pProbe, {7, 8, "10.0.0.2", 5000, "10.0.0.1", 5001}),
                 into<tag_p2p_forward_fields>(read_p2p_forward), kP2pForwardSize});
  // The reader gives back two uids through separate arguments, so the lambda supplies the places
  // for them.
  out.push_back({"2006 an answer", write_p2p_answer(kCmdP2pReach, 7, 8),
                 [](const uint8_t* b, size_t n) {
                   uint32_t s = 0, r = 0;
                   return read_p2p_uids(b, n, s, r);
                 },
                 kP2pAnswerSize});
  out.push_back({"10000 the offer's keep-alive", write_p2p_keep_alive(7),
                 [](const uint8_t* b, size_t n) {
                   uint32_t s = 0;
                   return read_p2p_keep_alive(b, n, s);
                 },
                 kP2pKeepAliveSize});
  // 2011 and 2013 go through the same writer and reader with different required sizes. The reader
  // is not told which command it has, so it must find the size from the packet.
  out.push_back({"2011 refused", write_file_offer_signal(kCmdFileOfferAnswer, {8, 7, 99, 1}),
                 into<tag_file_offer_signal_fields>(read_file_offer_signal), kFileOfferSignalSize});
  out.push_back({"2013 gone offline", write_file_offer_signal(kCmdFileOfferFinish, {7, 8, 99, 0}),
                 into<tag_file_offer_signal_fields>(read_file_offer_signal), kFileOfferFinishSize});
  {
    // Built as a named row because the flag set below stands last, behind two fields that can keep
    // their defaults.
    Row r{"2014 the relay's refusal",
          write_p2p_refusal({7, 8, "not allowed"}),
          into<tag_p2p_refusal_fields>(read_p2p_refusal),
          kP2pRefusalHeadSize,
          {{24, 2}}};
    // Here a length at 24 that promises too much is no reason to refuse. The reader keeps the part
    // of the text that arrived, and the attacks check that it stops at the packet's end.
    r.count_takes_what_came = true;
    out.push_back(r);
  }
  return out;
}

std::vector<Row> satellite_rows() {
  std::vector<Row> out;
  // Shared by the next two rows: one reader needs the packet up to its kind, the other up to its
  // status, and neither needs all of it.
  const Bytes registration = fixed<kRegisterPacketSize>([](uint8_t* b) {
    write_register(b, kCmdGateAttach, kRegisterPacketSize, {1, 1, 0});
  });
  out.push_back({"6501 a server registers: its kind", registration,
                 [](const uint8_t* b, size_t n) {
                   uint32_t kind = 0;
                   return read_register_kind(b, n, kind);
                 },
                 kRegisterKindEnd});
  out.push_back(
      {"6501 a server registers", registration, into<tag_register_fields>(read_register), kRegisterStatusEnd});
  out.push_back({"6601's answer", fixed<kDriveAttachReplySize>([](uint8_t* b) {
                   write_register_reply(b, kCmdDriveAttach, kDriveAttachReplySize, 1);
                 }),
                 [](const uint8_t* b, size_t n) {
                   uint32_t value = 0;
                   return read_register_reply(b, n, value);
                 },
                 kDriveAttachReplySize});
  // The fields are left at their defaults, since only the packet's length can make this reader
  // refuse.
  out.push_back({"4001 the monitor's status",
                 fixed<kMonitorStatusSize>([](uint8_t* b) { write_monitor_status(b, {}); }),
                 into<tag_monitor_status>(read_monitor_status), kMonitorStatusSize});
  // At least one byte of text space has to be there, so a packet that ends at kUsageTextAt is
  // refused. A text without a NUL may be accepted and must then end with the packet.
  out.push_back({"4009 the usage text",
                 fixed<kMonitorTextSize>([](uint8_t* b) { write_monitor_text(b, "usage"); }),
                 [](const uint8_t* b, size_t n) {
                   std::string_view text;
                   return read_usage_text(b, n, text);
                 },
                 kUsageTextAt + 1,
                 {},
                 kUsageTextAt,
                 true});
  out.push_back({"4008 own rights", fixed<kRightsNoticeSize>([](uint8_t* b) { write_rights_notice(b, {.uid = 7}); }),
                 into<tag_rights_notice>(read_rights_notice), kRightsNoticeSize});
  // One packet for three readers that need more and more of it: the kind, the club, and the whole
  // record.
  const Bytes reload = fixed<kReloadPacketSize>([](uint8_t* b) { write_reload(b, {16, 4, {1, 2, 3}}); });
  out.push_back({"4003 a reload: its kind", reload,
                 [](const uint8_t* b, size_t n) {
                   uint16_t sub = 0;
                   return read_reload_sub_type(b, n, sub);
                 },
                 kReloadSubTypeEnd});
  out.push_back({"4003 a reload: its club", reload,
                 [](const uint8_t* b, size_t n) {
                   uint32_t club = 0;
                   return read_reload_club(b, n, club);
                 },
                 kReloadClubEnd});
  out.push_back({"4003 a reload", reload, into<tag_reload>(read_reload), kReloadPacketSize});
  out.push_back({"the server values", fixed<kServerValuesSize>([](uint8_t* b) { write_server_values(b, 10, 20); }),
                 [](const uint8_t* b, size_t n) {
                   uint32_t a = 0, c = 0;
                   return read_server_values(b, n, a, c);
                 },
                 kServerValuesSize});
  {
    const uint8_t snapshot[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The length at 16 is that of the eight snapshot bytes. At 9 it reaches past the packet, and
    // at its largest it must be refused before anything is allocated for it.
    const Bytes p = write_org_order(sizeof snapshot, snapshot);
    out.push_back(
        {"the organisation's order with its bytes", p, into<tag_org_order>(read_org_order), p.size(), {{16, 4}}});
  }
  out.push_back({"4010 a user moved", fixed<kUserMovedSize>([](uint8_t* b) {
                   const uint32_t v[3] = {7, 3, 4};
                   write_user_moved(b, v);
                 }),
                 [](const uint8_t* b, size_t n) {
                   // The reader fills an array of three numbers, so the lambda owns one and starts
                   // it at zero for each read.
                   uint32_t v[3] = {};
                   return read_user_moved(b, n, v);
                 },
                 kUserMovedSize});
  // The packet's last two bytes are not needed by the reader, so a cut that loses just those is
  // not held against it.
  out.push_back({"a department's notice", fixed<kDeptNoticeSize>([](uint8_t* b) {
                   write_dept_notice(b, {.change = 1, .did = 3, .name = "Sales", .order = 2});
                 }),
                 into<tag_dept_notice>(read_dept_notice), kDeptNoticeSize - 2});
  // Here too the reader needs less than the writer makes, kUserNoticeNeeded bytes.
  out.push_back({"a user's notice", fixed<kUserNoticeSize>([](uint8_t* b) {
                   write_user_notice(b, {1, 7, 3, "Anna", "anna", "hi", 2, 1});
                 }),
                 into<tag_user_notice>(read_user_notice), kUserNoticeNeeded});
  return out;
}

std::vector<Row> session_rows() {
  std::vector<Row> out;
  {
    tag_attach_fields f;
    f.uid = 7;
    f.dept = 3;
    f.client_text = "0123456789abcdef0123456789abcdef";
    f.account = "anna";
    const Bytes p = write_attach(f);
    // The first text starts 10 bytes behind the packet head. The account is the last thing
    // written, so a cut anywhere breaks the packet for this reader.
    out.push_back({"13 the attach", p, into<tag_attach_fields>(read_attach), p.size(), {}, kPacketHeadSize + 10});
    // The same attach read for its user alone, which must work as soon as the four bytes of the
    // uid have come.
    out.push_back({"13 the attach: its user", p,
                   [](const uint8_t* b, size_t n) {
                     uint32_t uid = 0;
                     return read_attach_uid(b, n, uid);
                   },
                   kAttachUidOffset + 4});
  }
  // Used for two rows: the result can be read from the front of the answer, the full record only
  // from the whole of it.
  const Bytes reply = fixed<kAttachReplySize>([](uint8_t* b) { write_attach_reply(b, 0, "token"); });
  out.push_back({"13's answer: its result", reply,
                 [](const uint8_t* b, size_t n) {
                   uint32_t result = 0;
                   return read_attach_result(b, n, result);
                 },
                 kAttachResultEnd});
  out.push_back({"13's answer", reply, into<tag_attach_reply_fields>(read_attach_reply), kAttachReplySize});
  out.push_back({"12 pushed out", fixed<kPushOutSize>([](uint8_t* b) { write_push_out(b, 7); }),
                 into<tag_push_out_fields>(read_push_out), kPushOutSize});
  out.push_back({"14 a user's presence",
                 fixed<kPresenceSize>([](uint8_t* b) { write_presence(b, {.uid = 7, .state = 1, .text = "away"}); }),
                 into<tag_presence_fields>(read_presence), kPresenceSize});
  // The reader stops at kStateChangeReadSize, so a cut beyond that is read but not judged.
  out.push_back({"15 the own presence", fixed<kStateChangeSize>([](uint8_t* b) {
                   write_state_change(b, {.uid = 7, .state = 1, .text = "away"});
                 }),
                 into<tag_state_change_fields>(read_state_change), kStateChangeReadSize});
  // The template argument is spelled out, which lets the captureless lambda convert to the
  // function pointer that into expects.
  out.push_back({"11 a server's status", fixed<kStatusReplySize>([](uint8_t* b) { write_status_reply(b, true, 936); }),
                 into<tag_status_reply>(
                     [](const uint8_t* p, size_t n, tag_status_reply& f) { return read_status_reply(p, n, f); }),
                 kStatusReplySize});
  // Two writers fill one buffer, first the packet head and then the part's own head, and the
  // buffer has room for exactly these.
  out.push_back({"a variable part's head", fixed<kVariablePartHeadSize>([](uint8_t* b) {
                   write_fixed_head(b, kCmdStatus, kVariablePartHeadSize);
                   write_variable_part_head(b, {kVariablePartHeadSize, 0, 0});
                 }),
                 into<tag_variable_part_head>(read_variable_part_head), kVariablePartHeadSize});
  return out;
}

// Collects the tables by header. A new table must be named in this list, or its rows are not run.
std::vector<Row> all_rows() {
  std::vector<Row> all;
  // The functions become plain pointers of one type here, so each must take no arguments and
  // return a vector of rows.
  for (auto rows : {account_rows, ad_rows, club_rows, document_rows, group_rows, login_rows, message_rows, netinfo_rows,
                    notice_rows, profile_rows, relay_rows, satellite_rows, session_rows}) {
    // The returned vector lives until this loop ends and is not used again, so its rows can be
    // moved out.
    for (Row& r : rows()) all.push_back(std::move(r));
  }
  return all;
}

TEST(PacketReaders, EveryReaderRefusesWhatItCannotRead) {
  // A row that stops early on a failed ASSERT does not keep the following rows from running.
  for (const Row& r : all_rows()) attack(r);
}

}  // namespace
}  // namespace kv::packet_attacks
