// Directory snapshots: the byte layouts of the lists the client downloads at sign-in and how
// each fills the directory lists. Every read stays inside what was decompressed; a text longer
// than its field is cut; a snapshot cut short applies the entries read before the cut, changes
// nothing after it, removes nothing, and reports false.
//
// Blob envelope: u32 uncompressed size U, then a zlib stream. Pure functions; the lists lock
// themselves, so a parser may run on any thread (the sign-in runs them on the user interface
// thread).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/session/directory.h"

namespace kv {

class Tdll_zlib;

// List kinds.
enum : uint16_t {
  kListOrganisation = 8,
  kListPresence = 9,
  kListUserTexts = 10,
  kListClubs = 11,
  kListOrder = 12,
  kListClubSearch = 17,
  kListSignup = 18,
  kListGroups = 22,
};

// Largest uncompressed snapshot the client accepts.
constexpr uint32_t kMaxSnapshot = 64u * 1024u * 1024u;

// Unpacks a blob. exact: the unpacked length equals the announced one. False when the blob is
// shorter than its envelope, announces more than kMaxSnapshot or more than its packed bytes can
// unpack to, or zlib is missing.
bool unpack_snapshot(const Tdll_zlib& zlib, const uint8_t* blob, size_t size,
                     std::vector<uint8_t>& out, bool& exact);

// Kind 8 as read from its unpacked bytes, before anything is applied.
struct tag_org_snapshot {
  struct member {
    uint32_t uid = 0, did = 0;
    uint16_t position = 0;
  };
  std::vector<std::unique_ptr<tag_dept_data>> depts;
  std::vector<std::unique_ptr<tag_user_data>> users;
  std::vector<member> members;
  std::vector<std::pair<uint32_t, std::string>> remarks;
  std::string filter;
  bool has_depts = false;  // the department section's count is not 0
  bool has_users = false;  // the user section's count is not 0
  bool whole = false;      // all five sections and every entry they announce were there
};
// Kind 8: reads the five sections. A list cut anywhere keeps the entries before the cut (and
// nothing after it in that section or the sections that follow) and is not whole. True when whole.
bool parse_organisation(const uint8_t* data, size_t size, tag_org_snapshot& out);
// Applies a read list: departments and users added or updated, memberships, remarks and the
// display filter; then the departments sorted by level and recounted. Only a whole list removes
// the departments and users it does not name. The records are taken over. True when whole.
bool apply_organisation(Tdirectory& dir, tag_org_snapshot& org);
// Both steps.
bool apply_organisation(Tdirectory& dir, const uint8_t* data, size_t size);
// Kind 9.
bool apply_presence(Tdirectory& dir, const uint8_t* data, size_t size);
// Kind 10.
bool apply_user_texts(Tdirectory& dir, const uint8_t* data, size_t size);
// Kind 11. Returns the club count N through clubs_out. Read whole before anything changes (false,
// nothing changed, when cut short); a club still listed keeps its record, one no longer listed is
// retired (Trun_clublist::retire_unlisted).
bool apply_clubs(Tdirectory& dir, const uint8_t* data, size_t size, uint32_t& clubs_out);
// Kind 12 (also inline in 4007). True when either count was not 0.
bool apply_org_order(Tdirectory& dir, const uint8_t* data, size_t size);
// Kind 22.
bool apply_groups(Tdirectory& dir, const uint8_t* data, size_t size);
// Kind 17 into a result table.
bool apply_club_search(Trun_findclubs& out, const uint8_t* data, size_t size);

// Club names carry the apostrophe as 0x16 and the double quotation mark as 0x17.
std::string club_text_from_wire(std::string_view text);

}  // namespace kv
