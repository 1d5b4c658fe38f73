#include "client/session/directory_snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {
namespace {

// A text of at most cap bytes (longer texts are cut; the position still moves past them).
bool get_text(TMemGet& in, std::string& out, size_t cap) {
  if (!in.get_string(out)) return false;
  if (out.size() > cap) out.resize(cap);
  return true;
}

uint32_t size32(size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

// The fewest bytes an entry takes, so that a list is sized by the entries its bytes can hold and
// never by its count alone: a user (id, three empty texts, colour, a spare word, sex) and a
// membership (user, department, position).
constexpr size_t kLeastUserEntry = 4 + 1 + 1 + 4 + 4 + 1 + 1;
constexpr size_t kMembershipEntry = 4 + 4 + 2;

// The most a deflate stream unpacks to per packed byte, and a margin for the smallest streams.
constexpr uint64_t kMostInflation = 1032;
constexpr uint64_t kInflationMargin = 64;

}  // namespace

bool unpack_snapshot(const Tdll_zlib& zlib, const uint8_t* blob, size_t size,
                     std::vector<uint8_t>& out, bool& exact) {
  exact = false;
  out.clear();
  if (!blob || size < 4 || !zlib.uncompress) return false;
  uint32_t raw = load_u32(blob);
  if (raw > kMaxSnapshot) {
    log_error("snapshot announces %u bytes, more than the client accepts", raw);
    return false;
  }
  // Deflate never makes more than 1032 bytes of one, so a size its bytes cannot unpack to is a lie
  // and sizes nothing.
  if (raw > (static_cast<uint64_t>(size) - 4) * kMostInflation + kInflationMargin) {
    log_error("snapshot announces %u bytes from %zu packed bytes; refused", raw, size - 4);
    return false;
  }
  out.assign(raw, 0);
  unsigned long dest = raw;
  int rc = zlib.uncompress(out.data(), &dest, blob + 4, static_cast<unsigned long>(size - 4));
  exact = rc == 0 && dest == raw;
  if (rc != 0) log_error("snapshot uncompress failed (%d)", rc);
  // Only what was unpacked is read: a stream that ends early gives a cut list, not zero entries.
  if (dest < out.size()) out.resize(dest);
  return true;
}

bool parse_organisation(const uint8_t* data, size_t size, tag_org_snapshot& out) {
  out = tag_org_snapshot();
  TMemGet all(data, size32(size));
  // Five sections: u32 length + bytes each.
  const uint8_t* sect[5] = {};
  uint32_t len[5] = {};
  bool framed = true;
  for (int i = 0; i < 5; ++i) {
    uint32_t l = 0;
    if (!all.get_u32(l)) {
      framed = false;  // the list ends before this section
      break;
    }
    const uint8_t* p = nullptr;
    if (l > all.remaining()) {
      framed = false;
      l = all.remaining();  // a cut section: what is there is read up to the cut
    }
    all.get_view(p, l);
    sect[i] = p;
    len[i] = l;
    if (!framed) break;
  }
  bool entries_whole = true;
  // Departments.
  if (sect[0] && len[0] >= 2) {
    TMemGet in(sect[0], len[0]);
    uint16_t count = 0;
    in.get_u16(count);
    out.has_depts = count != 0;
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t did, pdid, colour, unused;
      uint16_t level, order;
      std::string name;
      if (!(in.get_u32(did) && in.get_u32(pdid) && in.get_u16(level) && get_text(in, name, 256) &&
            in.get_u32(colour) && in.get_u32(unused) && in.get_u16(order))) {
        entries_whole = false;
        break;
      }
      auto d = std::make_unique<tag_dept_data>();
      d->did = did;
      d->pdid = pdid;
      d->level = level;
      d->name = utf8_clipped(name, tag_dept_data::kName);
      d->tcolor = colour;
      d->displayorder = order;
      d->present = 1;
      out.depts.push_back(std::move(d));
    }
  }
  // Users.
  if (entries_whole && sect[1] && len[1] >= 2) {
    TMemGet in(sect[1], len[1]);
    uint16_t count = 0;
    in.get_u16(count);
    out.has_users = count != 0;
    out.users.reserve(std::min<size_t>(count, in.remaining() / kLeastUserEntry));
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t uid, colour, unused;
      std::string account, name, show;
      uint8_t sex;
      if (!(in.get_u32(uid) && get_text(in, account, 256) && get_text(in, name, 512) && in.get_u32(colour) &&
            in.get_u32(unused) && get_text(in, show, 512) && in.get_u8(sex))) {
        entries_whole = false;
        break;
      }
      auto u = std::make_unique<tag_user_data>();
      u->uid = uid;
      u->account = utf8_clipped(account, tag_user_data::kAccount);
      u->name = utf8_clipped(name, tag_user_data::kName);
      u->tcolor = colour;
      u->show = utf8_clipped(show, tag_user_data::kShow);
      u->sex = sex == '1' ? 1 : 0;
      u->status = 4;
      u->present = 1;
      out.users.push_back(std::move(u));
    }
  }
  // Memberships.
  if (entries_whole && sect[2] && len[2] >= 2) {
    TMemGet in(sect[2], len[2]);
    uint16_t count = 0;
    in.get_u16(count);
    out.members.reserve(std::min<size_t>(count, in.remaining() / kMembershipEntry));
    for (uint16_t i = 0; i < count; ++i) {
      tag_org_snapshot::member m;
      if (!(in.get_u32(m.uid) && in.get_u32(m.did) && in.get_u16(m.position))) {
        entries_whole = false;
        break;
      }
      out.members.push_back(m);
    }
  }
  // Remarks.
  if (entries_whole && sect[3] && len[3] >= 2) {
    TMemGet in(sect[3], len[3]);
    uint16_t count = 0;
    in.get_u16(count);
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t uid;
      std::string text;
      if (!(in.get_u32(uid) && get_text(in, text, 128))) {
        entries_whole = false;
        break;
      }
      if (!text.empty()) out.remarks.emplace_back(uid, std::move(text));
    }
  }
  // Display filter: mode digit, then comma-separated department ids.
  if (entries_whole && sect[4] && len[4] > 0) {
    std::string text(reinterpret_cast<const char*>(sect[4]), std::min<uint32_t>(len[4], 2048));
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    out.filter = text;
  }
  out.whole = framed && entries_whole;
  return out.whole;
}

bool apply_organisation(Tdirectory& dir, tag_org_snapshot& org) {
  Twrite_guard guard(dir.lock);
  // Only a whole list may drop what it does not name: a cut one adds and updates what it holds
  // before the cut and removes nothing.
  if (org.whole && org.has_depts) dir.depts.mark_all_absent();
  for (auto& d : org.depts) {
    if (dir.depts.update_dept(d.get())) d.release();
  }
  if (org.whole && org.has_depts) dir.depts.remove_absent();
  if (org.whole && org.has_users) dir.users.mark_all_absent();
  for (auto& u : org.users) dir.users.add_or_update(u.release());
  if (org.whole && org.has_users) dir.users.remove_absent();
  if (org.whole && org.has_users) {
    // A whole list names every membership: one it no longer names goes (a user moved while the
    // lists were kept across a new sign-in would show in both departments).
    // (department, user) as one sorted key each: one block for a company's memberships.
    auto key = [](uint32_t did, uint32_t uid) { return (uint64_t(did) << 32) | uid; };
    std::vector<uint64_t> named;
    named.reserve(org.members.size());
    for (const tag_org_snapshot::member& m : org.members) named.push_back(key(m.did, m.uid));
    std::sort(named.begin(), named.end());
    std::vector<std::pair<uint32_t, uint32_t>> stale;
    for (const tag_dept_data* d : dir.depts.depts)
      for (const tag_deptuser_sub_node* n : d->members)
        if (!std::binary_search(named.begin(), named.end(), key(d->did, n->uid))) stale.emplace_back(d->did, n->uid);
    for (const auto& [did, uid] : stale) dir.depts.remove_member(did, uid);
  }
  for (const tag_org_snapshot::member& m : org.members) dir.depts.add_membership(m.did, m.uid, m.position);
  for (const auto& [uid, text] : org.remarks) dir.users.set_remark_utf8(uid, text);
  if (!org.filter.empty()) {
    const std::string& text = org.filter;
    dir.depts.set_filter_mode(text[0] >= '0' && text[0] <= '9' ? static_cast<uint32_t>(text[0] - '0') : 0);
    size_t pos = 1;
    while (pos < text.size()) {
      size_t comma = text.find(',', pos);
      std::string id = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (!id.empty()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(id.c_str(), &end, 10);
        if (end && *end == '\0') dir.depts.set_dept_flag(static_cast<uint32_t>(v));
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  dir.depts.sort_depts();
  dir.depts.update_counts();
  return org.whole;
}

bool apply_organisation(Tdirectory& dir, const uint8_t* data, size_t size) {
  tag_org_snapshot org;
  parse_organisation(data, size, org);
  return apply_organisation(dir, org);
}

bool apply_presence(Tdirectory& dir, const uint8_t* data, size_t size) {
  TMemGet in(data, size32(size));
  uint16_t count = 0;
  if (!in.get_u16(count)) return false;
  Twrite_guard guard(dir.lock);
  bool ok = true;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t uid;
    uint16_t status, kind, value;
    std::string text, digest;
    if (!(in.get_u32(uid) && in.get_u16(status) && in.get_u16(kind) && get_text(in, text, 128) &&
          in.get_u16(value) && get_text(in, digest, 32))) {
      ok = false;
      break;
    }
    dir.users.set_presence(uid, status, kind, text, value, digest);
  }
  dir.depts.update_counts();
  dir.groups.update_online_counts();
  return ok;
}

bool apply_user_texts(Tdirectory& dir, const uint8_t* data, size_t size) {
  TMemGet in(data, size32(size));
  uint32_t unused = 0, count = 0;
  if (!(in.get_u32(unused) && in.get_u32(count))) return false;
  Twrite_guard guard(dir.lock);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t uid;
    std::string tel, mobile, job;
    if (!(in.get_u32(uid) && get_text(in, tel, 128) && get_text(in, mobile, 128) &&
          get_text(in, job, 128))) {
      return false;
    }
    dir.users.set_contact_texts(uid, tel, mobile, job);
  }
  return true;
}

std::string club_text_from_wire(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == 0x16) c = '\'';
    else if (c == 0x17) c = '"';
  }
  return out;
}

bool apply_clubs(Tdirectory& dir, const uint8_t* data, size_t size, uint32_t& clubs_out) {
  clubs_out = 0;
  TMemGet in(data, size32(size));
  uint16_t n = 0;
  if (!in.get_u16(n)) return false;
  clubs_out = n;
  // The whole list is read before the directory changes: a list cut short changes nothing.
  struct Club {
    uint32_t cid, creator;
    uint16_t level, attribute;
    std::string name;
  };
  std::vector<Club> read;
  for (uint16_t i = 0; i < n; ++i) {
    Club c{};
    if (!(in.get_u32(c.cid) && in.get_u32(c.creator) && in.get_u16(c.level) && get_text(in, c.name, 256) &&
          in.get_u16(c.attribute))) {
      return false;
    }
    read.push_back(std::move(c));
  }
  std::map<uint32_t, std::vector<uint32_t>> members;
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t cid;
    uint16_t count;
    if (!(in.get_u32(cid) && in.get_u16(count))) return false;
    std::vector<uint32_t>& ids = members[cid];
    for (uint16_t m = 0; m < count; ++m) {
      uint32_t uid;
      uint16_t unused;
      if (!(in.get_u32(uid) && in.get_u16(unused))) return false;
      ids.push_back(uid);
    }
  }
  // A club still listed keeps its record (windows name it, and its unread count and message mode
  // hold); one no longer listed is retired, not freed, until the session ends.
  Twrite_guard guard(dir.lock);
  std::set<uint32_t> listed;
  for (const Club& c : read) {
    listed.insert(c.cid);
    dir.clubs.refresh_club(c.cid, c.creator, club_text_from_wire(c.name), c.level, c.attribute);
    dir.clubs.clear_members(c.cid);
  }
  dir.clubs.retire_unlisted(listed);
  for (const auto& [cid, ids] : members)
    for (uint32_t uid : ids)
      if (dir.users.find_user(uid)) dir.clubs.add_member_id(cid, uid);
  return true;
}

bool apply_org_order(Tdirectory& dir, const uint8_t* data, size_t size) {
  TMemGet in(data, size32(size));
  uint16_t unused = 0, depts = 0, members = 0;
  if (!(in.get_u16(unused) && in.get_u16(depts))) return false;
  Twrite_guard guard(dir.lock);
  for (uint16_t i = 0; i < depts; ++i) {
    uint32_t did, pdid;
    uint16_t level, order;
    if (!(in.get_u32(did) && in.get_u32(pdid) && in.get_u16(level) && in.get_u16(order))) return false;
    dir.depts.set_dept_order(did, pdid, level, order);
  }
  if (!in.get_u16(members)) return depts != 0;
  for (uint16_t i = 0; i < members; ++i) {
    uint32_t uid, did;
    uint16_t position;
    if (!(in.get_u32(uid) && in.get_u32(did) && in.get_u16(position))) return false;
    dir.users.set_member_position(uid, did, position);
  }
  return depts != 0 || members != 0;
}

bool apply_groups(Tdirectory& dir, const uint8_t* data, size_t size) {
  TMemGet in(data, size32(size));
  uint16_t count = 0;
  if (!in.get_u16(count)) return false;
  Twrite_guard guard(dir.lock);
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t gid;
    std::string name;
    uint16_t first, second;
    if (!(in.get_u32(gid) && get_text(in, name, 256) && in.get_u16(first) && in.get_u16(second))) {
      return false;
    }
    // The login server writes the sort value, then the kind (3: a group the user made).
    dir.groups.add_group(gid, first, name.c_str(), second);
  }
  if (count != 0) {
    uint16_t pairs = 0;
    if (!in.get_u16(pairs)) return false;
    for (uint16_t i = 0; i < pairs; ++i) {
      uint32_t gid, uid;
      if (!(in.get_u32(gid) && in.get_u32(uid))) return false;
      dir.groups.add_member(gid, uid);
    }
  }
  dir.groups.update_online_counts();
  return true;
}

bool apply_club_search(Trun_findclubs& out, const uint8_t* data, size_t size) {
  out.clear();
  TMemGet in(data, size32(size));
  uint16_t n = 0;
  if (!in.get_u16(n)) return false;
  std::vector<uint32_t> order;
  for (uint16_t i = 0; i < n; ++i) {
    tag_find_club c;
    std::string name;
    uint16_t attribute;
    if (!(in.get_u32(c.cid) && in.get_u32(c.creator) && in.get_u16(c.level) &&
          get_text(in, name, 256) && in.get_u16(attribute))) {
      return false;
    }
    c.jointype = attribute;
    c.name = utf8_clipped(club_text_from_wire(name), tag_ui_clubdata::kName);
    out.results[c.cid] = c;
  }
  // Then the member count of each club: u32 club id, u32 count.
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t cid, members;
    if (!(in.get_u32(cid) && in.get_u32(members))) return false;
    auto it = out.results.find(cid);
    if (it != out.results.end()) it->second.members = members;
  }
  return true;
}

}  // namespace kv
