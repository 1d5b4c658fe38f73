/*
 * Builds the club dialogs' packets and chat records from plain values. Each packet builder hands
 * back a byte vector for its caller to send; the two record builders fill a tag_db_message that
 * the caller owns. Names, notices and request texts are first cut by club_text_cut to one byte
 * less than their field, which leaves room for the terminator. club_id_of_record reads back the id
 * that the join request and the accepted answer store as decimal text.
 */
#include "client/people/club_wire.h"

#include <charconv>
#include <cstring>

#include "client/foundation/run_charset.h"
#include "client/store/sqlite3_db.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "platform/codepage.h"

namespace kv {

namespace {

// The cut here counts bytes and could split a character, so multibyte text comes in already cut to
// size - 1. The size must be at least 1, since 0 would wrap in the subtraction.
void copy_text(char* field, size_t size, std::string_view text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// The text as the kernel stores a club's name or notice: in the code page of `mode`, whole
// characters only, with ' and " as the bytes 0x16 and 0x17.
std::string stored_text(std::u16string_view text, size_t field, uint32_t mode) {
  // The cut comes before the swap, which works in place and leaves the length as it was.
  std::string bytes = club_text_cut(text, field - 1, mode);
  Tfun_sqlite3_common::swap_quotes(bytes.data(), true);
  return bytes;
}

}  // namespace

std::string club_text_cut(std::u16string_view text, size_t limit, uint32_t mode) {
  Trun_charset charset;
  // Any mode other than 936, 0 included, falls to 937, so the text goes out as UTF-8.
  charset.mode = mode == 936 ? 936 : 937;
  return charset.to_multibyte_cut(text, limit);
}

std::vector<uint8_t> make_club_join(uint32_t cid, uint32_t creator, uint32_t uid, uint16_t type, uint16_t jointype,
                                    std::u16string_view name) {
  std::vector<uint8_t> p(kClubJoinSize);
  write_club_join(p.data(), {.cid = cid,
                             .owner = creator,
                             .uid = uid,
                             .type = type,
                             .jointype = jointype,
                             .name = club_text_cut(name, kClubNameTextField - 1, 937)});
  return p;
}

std::vector<uint8_t> make_club_change(uint32_t cid, uint32_t uid, std::u16string_view name, std::u16string_view notice,
                                      uint32_t jointype, uint32_t window, uint32_t mode) {
  std::vector<uint8_t> p(kClubUpdateSize);
  // The asking user's id travels in the owner field, and the window handle in the value field.
  write_club_update_request(p.data(), {.cid = cid,
                                       .owner = uid,
                                       .name = stored_text(name, kClubNameTextField, mode),
                                       .notice = stored_text(notice, kClubNoticeTextField, mode),
                                       .jointype = static_cast<uint16_t>(jointype),
                                       .value = window});
  return p;
}

std::vector<uint8_t> make_club_notice_request(uint32_t cid, uint32_t uid) {
  std::vector<uint8_t> p(kClubRequestSize);
  write_club_request(p.data(), kCmdClubNotice, {.cid = cid, .value = uid});
  return p;
}

std::vector<uint8_t> make_club_member_change(uint32_t cid, uint32_t uid, uint32_t creator, std::u16string_view name,
                                             std::u16string_view notice, const std::vector<uint32_t>& added,
                                             const std::vector<uint32_t>& removed) {
  // Both lists share one limit: 1000 added and 879 removed still pass, while one id more gives an
  // empty vector, which the caller must check for before sending.
  if (added.size() + removed.size() > kClubMemberIdLimit) return {};
  return write_club_members_request({.cid = cid,
                                     .requester = uid,
                                     .passed = creator,
                                     .text1 = club_text_cut(name, kClubNameTextField - 1, 937),
                                     .text2 = club_text_cut(notice, kClubNoticeTextField - 1, 937),
                                     .added = added,
                                     .removed = removed});
}

void make_join_request_record(tag_db_message& rec, uint32_t cid, uint32_t requester, uint32_t creator,
                              std::u16string_view text, std::string_view now) {
  // Fields not set below stay 0, and no old bytes remain behind the terminators.
  std::memset(&rec, 0, sizeof rec);
  rec.type = kMsgJoinRequest;
  rec.sendcid = cid;
  rec.sendid = requester;
  rec.recvid = creator;
  rec.showed = 1;
  copy_text(rec.time, sizeof rec.time, now);
  copy_text(rec.customobj, sizeof rec.customobj, std::to_string(cid));
  copy_text(rec.message, sizeof rec.message, club_text_cut(text, sizeof rec.message - 1, 937));
}

void make_join_answer_record(tag_db_message& rec, bool accepted, uint32_t cid, uint32_t owner, uint32_t requester,
                             std::u16string_view club_name, std::string_view now) {
  std::memset(&rec, 0, sizeof rec);
  rec.type = accepted ? kMsgJoinAccepted : kMsgJoinRefused;
  rec.sendcid = cid;
  rec.sendid = owner;
  rec.recvid = requester;
  rec.showed = 1;
  copy_text(rec.time, sizeof rec.time, now);
  // An accepted answer for club 1234 carries "1234", a refused one the club's name. A name may
  // itself be all digits, so a reader must go by the record's type before taking this text for an
  // id.
  copy_text(rec.customobj, sizeof rec.customobj,
            accepted ? std::to_string(cid) : club_text_cut(club_name, sizeof rec.customobj - 1, 937));
  copy_text(rec.message, sizeof rec.message, accepted ? "yes" : "no");
}

bool club_id_of_record(const tag_db_message& rec, uint32_t& cid) {
  // The search for the terminator stops at the end of the field, so a full customobj without one
  // is still read within its bounds.
  const size_t n = strnlen(rec.customobj, sizeof rec.customobj);
  if (n == 0) return false;
  const char* end = rec.customobj + n;
  // The whole text must be digits: "12a" stops at the letter and fails although cid then holds 12,
  // and "4294967296" is out of range and leaves cid untouched. Use cid only after true.
  auto [ptr, ec] = std::from_chars(rec.customobj, end, cid);
  return ec == std::errc() && ptr == end;
}

}  // namespace kv
