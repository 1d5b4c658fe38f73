// The packets and message records of the club dialogs: the join request 310, the club change 303,
// the notice request 307, the member change 301 and the join request and answer records (chat
// records of kinds 5, 6 and 7).
//
// Texts are cut to their fields on character boundaries so that the terminator always fits; the
// club change carries its texts in the session's code page with ' as the byte 0x16 and " as 0x17
// (the kernel stores them as they come and the stored names rely on it), the other requests in
// UTF-8. The layouts are framework/club_packets.h's.
//
// Plain functions; stateless, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/store/db_message.h"
#include "framework/club_packets.h"

namespace kv {

inline constexpr uint32_t kClubChangeSize = kClubUpdateSize;
inline constexpr uint32_t kClubMemberFixed = kClubMembersFixed;
inline constexpr size_t kClubNameField = kClubNameTextField;
inline constexpr size_t kClubNoticeField = kClubNoticeTextField;
inline constexpr size_t kClubKeywordField = 256;
// The most ids (added and removed together) one member change carries: the request is built in
// 8192 bytes, the most a session takes in one packet.
inline constexpr size_t kClubMemberIdLimit = 1879;

// The text in the code page of `mode` (936 the ANSI code page, anything else UTF-8), whole
// characters only, at most `limit` bytes.
std::string club_text_cut(std::u16string_view text, size_t limit, uint32_t mode);

// 310: the user `uid` joins the club.
std::vector<uint8_t> make_club_join(uint32_t cid, uint32_t creator, uint32_t uid, uint16_t type, uint16_t jointype,
                                    std::u16string_view name);
// 303: the owner changes name, notice and join type; `window` comes back in the answer.
std::vector<uint8_t> make_club_change(uint32_t cid, uint32_t uid, std::u16string_view name, std::u16string_view notice,
                                      uint32_t jointype, uint32_t window, uint32_t mode);
// 307: the club's notice.
std::vector<uint8_t> make_club_notice_request(uint32_t cid, uint32_t uid);
// 301: members added and removed. Empty when there are more ids than one request holds.
std::vector<uint8_t> make_club_member_change(uint32_t cid, uint32_t uid, uint32_t creator, std::u16string_view name,
                                             std::u16string_view notice, const std::vector<uint32_t>& added,
                                             const std::vector<uint32_t>& removed);

// The request to join (kind 5) from `requester` to the club's creator, and the owner's answer
// (kind 6 accepted: customobj the club id; kind 7 refused: customobj the club's name). `now` is
// the time text of the record.
void make_join_request_record(tag_db_message& rec, uint32_t cid, uint32_t requester, uint32_t creator,
                              std::u16string_view text, std::string_view now);
void make_join_answer_record(tag_db_message& rec, bool accepted, uint32_t cid, uint32_t owner, uint32_t requester,
                             std::u16string_view club_name, std::string_view now);
// The club id in a record's customobj; false when it is no decimal number of a u32.
bool club_id_of_record(const tag_db_message& rec, uint32_t& cid);

}  // namespace kv
