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

// Copies the text into the field, cut so that the terminator fits.
void put_field(uint8_t* field, size_t size, std::u16string_view text, uint32_t mode) {
  const std::string bytes = club_text_cut(text, size - 1, mode);
  std::memcpy(field, bytes.data(), bytes.size());
}

void copy_text(char* field, size_t size, std::string_view text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

std::string club_text_cut(std::u16string_view text, size_t limit, uint32_t mode) {
  Trun_charset charset;
  charset.mode = mode == 936 ? 936 : 937;
  return charset.to_multibyte_cut(text, limit);
}

std::vector<uint8_t> make_club_join(uint32_t cid, uint32_t creator, uint32_t uid, uint16_t type, uint16_t jointype,
                                    std::u16string_view name) {
  std::vector<uint8_t> p(kClubJoinSize, 0);
  write_fixed_head(p.data(), kCmdClubJoin, kClubJoinSize);
  store_u32(p.data() + 16, cid);
  store_u32(p.data() + 20, creator);
  store_u32(p.data() + 24, uid);
  store_u16(p.data() + 28, type);
  store_u16(p.data() + 30, jointype);
  put_field(p.data() + 32, kClubNameField, name, 937);
  return p;
}

std::vector<uint8_t> make_club_change(uint32_t cid, uint32_t uid, std::u16string_view name, std::u16string_view notice,
                                      uint32_t jointype, uint32_t window, uint32_t mode) {
  std::vector<uint8_t> p(kClubChangeSize, 0);
  write_fixed_head(p.data(), kCmdClubUpdate, kClubChangeSize);
  store_u32(p.data() + 16, cid);
  store_u32(p.data() + 20, uid);
  put_field(p.data() + 24, kClubNameField, name, mode);
  put_field(p.data() + 152, kClubNoticeField, notice, mode);
  Tfun_sqlite3_common::swap_quotes(reinterpret_cast<char*>(p.data() + 24), true);
  Tfun_sqlite3_common::swap_quotes(reinterpret_cast<char*>(p.data() + 152), true);
  store_u32(p.data() + 664, jointype);
  store_u32(p.data() + 668, window);
  return p;
}

std::vector<uint8_t> make_club_notice_request(uint32_t cid, uint32_t uid) {
  std::vector<uint8_t> p(24, 0);
  write_fixed_head(p.data(), kCmdClubNotice, 24);
  store_u32(p.data() + 16, cid);
  store_u32(p.data() + 20, uid);
  return p;
}

std::vector<uint8_t> make_club_member_change(uint32_t cid, uint32_t uid, uint32_t creator, std::u16string_view name,
                                             std::u16string_view notice, const std::vector<uint32_t>& added,
                                             const std::vector<uint32_t>& removed) {
  if (added.size() + removed.size() > kClubMemberIdLimit) return {};
  const size_t total = kClubMemberFixed + 8 + 4 * (added.size() + removed.size());
  std::vector<uint8_t> p(total, 0);
  write_packet_head(p.data(), kCmdClubMembers, static_cast<uint32_t>(total));
  store_u32(p.data() + 12, kClubMemberFixed);
  store_u32(p.data() + 16, cid);
  store_u32(p.data() + 20, uid);
  store_u32(p.data() + 24, creator);
  put_field(p.data() + 28, kClubNameField, name, 937);
  put_field(p.data() + 156, kClubNoticeField, notice, 937);
  uint8_t* at = p.data() + kClubMemberFixed;
  for (const std::vector<uint32_t>* list : {&added, &removed}) {
    store_u32(at, static_cast<uint32_t>(list->size()));
    at += 4;
    for (uint32_t id : *list) {
      store_u32(at, id);
      at += 4;
    }
  }
  return p;
}

void make_join_request_record(tag_db_message& rec, uint32_t cid, uint32_t requester, uint32_t creator,
                              std::u16string_view text, std::string_view now) {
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
  copy_text(rec.customobj, sizeof rec.customobj,
            accepted ? std::to_string(cid) : club_text_cut(club_name, sizeof rec.customobj - 1, 937));
  copy_text(rec.message, sizeof rec.message, accepted ? "yes" : "no");
}

bool club_id_of_record(const tag_db_message& rec, uint32_t& cid) {
  const size_t n = strnlen(rec.customobj, sizeof rec.customobj);
  if (n == 0) return false;
  const char* end = rec.customobj + n;
  auto [ptr, ec] = std::from_chars(rec.customobj, end, cid);
  return ec == std::errc() && ptr == end;
}

}  // namespace kv
