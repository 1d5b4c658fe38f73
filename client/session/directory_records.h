// Records of the client's directory lists: users, membership nodes, departments, clubs and
// contact groups. Each record is owned by its list; windows and tree nodes only refer to them
// and read their fields while holding the directory's shared lock (Tread_guard).
//
// Texts are kept as UTF-16 strings clipped to the capacities of the protocol's fields (the cap
// is the field's size less its terminator), so an over-long text from the wire is cut, never
// written past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Membership of a user in a department. Owned by the department's member vector, referenced
// from the user's memberships.
struct tag_deptuser_sub_node {
  uint32_t uid = 0;
  uint32_t did = 0;
  uint32_t position = 0;

  // From the records' pool (platform/record_pool.h): a company's memberships come by the ten
  // thousand at a sign-in.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

struct tag_user_data {
  static constexpr size_t kAccount = 127, kName = 255, kRemark = 127, kShow = 255, kTel = 31,
                          kJobs = 31, kMobile = 31, kTerminalText = 63, kMacText = 191,
                          kAddress = 63, kPhotoCrc = 63, kInitials = 63, kPinyin = 127;
  uint32_t uid = 0;
  std::vector<tag_deptuser_sub_node*> memberships;  // the first is the main department
  std::u16string account;
  std::u16string name;
  std::u16string remark;
  std::u16string show;
  uint8_t sex = 0;
  uint32_t order = 0;
  std::u16string tel;
  std::u16string jobs;
  std::u16string mobile;
  uint32_t terminal_kind = 1;
  std::string terminal_text;
  uint32_t terminal_value = 0;
  std::string mac_text;
  std::string gateway_ip;
  uint32_t gateway_port = 0;
  std::string lan_ip;
  uint32_t lan_port = 0;
  uint16_t status = 4;
  uint32_t unread = 0;
  std::string photo_crc;
  uint8_t photo_checked = 0;
  uint32_t recent_stamp = 0;
  std::u16string initials;
  std::u16string pinyin;
  uint16_t p2p_port = 0;
  uint16_t port2 = 0;
  uint32_t tcolor = 0;
  uint8_t present = 0;
  // The user left the directory (deleted, or dropped by a full reload): the list no longer holds
  // the record, no tree shows it, and it stays readable until sign-out for whatever still names it.
  bool gone = false;

  // Department id of the main membership, 0 when none.
  uint32_t main_dept() const { return memberships.empty() ? 0 : memberships.front()->did; }

  // From the records' pool (platform/record_pool.h): a company's users come by the ten
  // thousand at a sign-in.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

struct tag_dept_data {
  static constexpr size_t kName = 255;
  uint32_t did = 0;
  uint32_t pdid = 0;
  std::vector<tag_deptuser_sub_node*> members;  // owned
  uint16_t level = 0;
  std::u16string name;
  uint16_t displayorder = 0;
  uint32_t member_count = 0;
  uint32_t online_count = 0;
  uint8_t filter_flag = 0;
  uint32_t tcolor = 0;
  uint8_t photos_checked = 0;
  uint8_t present = 1;
  uint8_t members_dirty = 1;
  // Left the organisation in a reload: no longer listed, kept (without members) until sign-out so
  // that rows still naming it stay valid.
  bool gone = false;
};

struct tag_ui_clubdata {
  static constexpr size_t kName = 127, kNotice = 255;
  uint32_t cid = 0;
  uint32_t creator = 0;
  std::u16string name;
  std::u16string notice;
  uint32_t unread = 0;
  uint8_t notice_changed = 0;
  uint32_t msgmode = 0;
  uint32_t jointype = 0;
  uint16_t level = 0;  // the club's type, as the club list gives it (sent back in 310)
  // Member user ids. Ids, not record pointers: the user list may delete a user while the club
  // still names it, and an id never dangles.
  std::set<uint32_t> members;
};

struct tag_group_data {
  static constexpr size_t kName = 254;
  uint32_t gid = 0;
  uint32_t gsort = 0;
  std::u16string gname;
  uint16_t gtype = 0;
  uint16_t online = 0;
  std::vector<uint32_t> uids;  // in the order added
};

// One club of a club search result.
struct tag_find_club {
  uint32_t cid = 0;
  uint32_t creator = 0;
  uint16_t level = 0;
  uint32_t jointype = 0;
  uint32_t members = 0;
  std::u16string name;
};

// Copies text into target, cut at cap UTF-16 units (never inside a surrogate pair).
void assign_clipped(std::u16string& target, std::u16string_view text, size_t cap);
void assign_clipped(std::string& target, std::string_view text, size_t cap);
// UTF-8 to UTF-16, cut at cap units.
std::u16string utf8_clipped(std::string_view text, size_t cap);
// ASCII letters to lower case; other units as they are.
std::u16string lower_ascii(std::u16string_view text);

}  // namespace kv
