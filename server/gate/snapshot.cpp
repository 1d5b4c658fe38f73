/*
 * Turns rows of the gate database into directory snapshots: counted lists and zero-ended texts in
 * one byte vector, then compressed behind the raw length. build_shared_snapshot is the way in for
 * compressed results, and an empty vector from it means that there is nothing to send or that it
 * was refused. The organisation kind joins a company part, which Tlst_orgdata caches until a
 * change is marked or the limit differs, with a part for the asking user; users with equal own
 * parts share one compressed blob. Other kinds are built anew for each request. Lists are written
 * through Tsnap_writer, which refuses whatever would pass the limit. Tlst_clubtable collects
 * member lists while club snapshots are built and later serves as a fallback for member counts.
 */
#include "server/gate/snapshot.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "framework/packet.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "server/gate/gate_db.h"

namespace kv::gate {

namespace {

// Appends fields to a byte vector that never grows past the snapshot bound.
class Tsnap_writer {
 public:
  // The writer keeps a reference, so the vector must outlive it. The limit counts everything
  // already in the vector, not just what this writer adds.
  Tsnap_writer(std::vector<uint8_t>& out, size_t limit) : out_(out), limit_(limit) {}
  // Reaching the limit exactly is allowed: with 98 bytes held and a limit of 100, 2 more fit and 3
  // do not.
  bool room(size_t n) const { return out_.size() + n <= limit_; }
  size_t limit() const { return limit_; }
  bool u8(uint8_t v) { return bytes(&v, 1); }
  bool u16(uint16_t v) {
    uint8_t b[2];
    store_u16(b, v);
    return bytes(b, 2);
  }
  bool u32(uint32_t v) {
    uint8_t b[4];
    store_u32(b, v);
    return bytes(b, 4);
  }
  bool i64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    // The low half goes first. If only the high half is refused, the low one stays written, so the
    // caller has to cut back to the start of its list.
    return u32(static_cast<uint32_t>(u)) && u32(static_cast<uint32_t>(u >> 32));
  }
  bool text(std::string_view s) {
    // A text stops at its first zero byte, as a C text would.
    size_t n = s.find('\0');
    if (n == std::string_view::npos) n = s.size();
    // The ending zero is counted too, so "abc" needs 4 bytes; text and zero are written together
    // or not at all.
    if (!room(n + 1)) return false;
    out_.insert(out_.end(), s.begin(), s.begin() + n);
    out_.push_back(0);
    return true;
  }
  bool bytes(const void* p, size_t n) {
    if (!room(n)) return false;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return true;
  }
  size_t size() const { return out_.size(); }
  // Takes back everything written after an earlier size(), which is how a list that failed halfway
  // is removed.
  void cut(size_t n) { out_.resize(n); }
  // Overwrites bytes that are already there. The position must come from a size() taken before the
  // placeholder was written; it is not checked.
  void patch_u16(size_t at, uint16_t v) { store_u16(out_.data() + at, v); }
  void patch_u32(size_t at, uint32_t v) { store_u32(out_.data() + at, v); }

 private:
  std::vector<uint8_t>& out_;
  size_t limit_;
};

// A list that cannot be sent whole is refused, and said so.
void log_refused(const char* list, size_t rows, size_t limit) {
  log_error(
      "directory snapshot: the %s (%zu rows) passes what a snapshot holds (%zu bytes, [base] snapshotsize, "
      "or 65535 rows); the list is refused",
      list, rows, limit);
}

// Writes a u16 count and one entry per row. False, with nothing written, when the rows are more
// than the count can say or do not all fit the bound: a list is sent whole or not at all.
bool put_rows16(Tsnap_writer& w, const std::vector<tag_sql_row>& rows,
                const std::function<bool(Tsnap_writer&, const tag_sql_row&)>& entry) {
  const size_t at = w.size();
  // The count goes in as 0 and is patched once every entry is written. 65535 rows are accepted,
  // 65536 refused.
  if (rows.size() > 0xFFFF || !w.u16(0)) return false;
  for (const tag_sql_row& r : rows) {
    if (!entry(w, r)) {
      w.cut(at);
      return false;
    }
  }
  w.patch_u16(at, static_cast<uint16_t>(rows.size()));
  return true;
}

// u32 length + the bytes made by `make` (a failed or refused list is no bytes: length 0).
void put_sized(Tsnap_writer& w, const char* list, const std::function<bool(std::vector<uint8_t>&, size_t)>& make) {
  std::vector<uint8_t> part;
  // The part is made against the whole limit, not the room that is left; the check below decides.
  // With a limit of 100, 60 bytes held and a part of 50, 60 + 4 + 50 = 114 is too much, so only a
  // length of 0 is written.
  bool ok = make(part, w.limit());
  if (!ok) part.clear();
  if (!w.room(4 + part.size())) {
    log_refused(list, 0, w.limit());
    part.clear();
  }
  w.u32(static_cast<uint32_t>(part.size()));
  w.bytes(part.data(), part.size());
}

bool put_remark_list(Tfun_gatedb& db, uint32_t ouid, std::vector<uint8_t>& out, size_t limit) {
  std::vector<tag_sql_row> rows;
  // A failed read returns without the refusal message, which is kept for lists that are too large.
  if (!db.db_list_remarks(ouid, rows)) return false;
  Tsnap_writer w(out, limit);
  if (!put_rows16(w, rows, [](Tsnap_writer& x, const tag_sql_row& r) {
        return x.u32(col_u32(r, 0)) && x.text(col_text(r, 1));
      })) {
    log_refused("remark list", rows.size(), limit);
    return false;
  }
  return true;
}

bool put_extended_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit) {
  std::vector<tag_sql_row> rows;
  if (!db.db_list_extended(rows)) return false;
  Tsnap_writer w(out, limit);
  const size_t at = w.size();
  // This list has a 32-bit count, so it may pass 65535 rows. The count is written at once; if an
  // entry fails, the cut removes it with the entries.
  bool whole = rows.size() <= 0xFFFFFFFFu && w.u32(static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; whole && i < rows.size(); ++i) {
    const tag_sql_row& r = rows[i];
    whole = w.u32(col_u32(r, 0)) && w.text(col_text(r, 1)) && w.text(col_text(r, 2)) && w.text(col_text(r, 3));
  }
  if (!whole) {
    w.cut(at);
    log_refused("extended-field list", rows.size(), limit);
    return false;
  }
  return true;
}

// Used for both the user's own clubs and the search result, so a change here alters the layout of
// both. The two 16-bit fields keep only the low half of the column: 65537 would go out as 1.
bool put_club_entry(Tsnap_writer& w, const tag_sql_row& r) {
  return w.u32(col_u32(r, 0)) && w.u32(col_u32(r, 1)) && w.u16(static_cast<uint16_t>(col_u32(r, 2))) &&
         w.text(col_text(r, 3)) && w.u16(static_cast<uint16_t>(col_u32(r, 4)));
}

// Kind 11: the clubs of a user and their member lists.
bool put_user_clubs(const tag_snapshot_context& ctx, uint32_t uid, std::vector<uint8_t>& out) {
  std::vector<tag_sql_row> clubs;
  // A user without clubs gives false, the same as a failed read, and so ends as an empty snapshot.
  if (!ctx.db->db_list_user_clubs(uid, clubs) || clubs.empty()) return false;
  Tsnap_writer w(out, ctx.limit);
  if (!put_rows16(w, clubs, put_club_entry)) {
    log_refused("club list", clubs.size(), ctx.limit);
    return false;
  }
  // The member lists follow the complete club list, each led by its club id. When one of them
  // fails, the lists before it stay in the output, so a caller must drop the vector on false, as
  // build_shared_snapshot does.
  for (const tag_sql_row& club : clubs) {
    uint32_t cid = col_u32(club, 0);
    std::vector<tag_sql_row> members;
    if (!ctx.db->db_list_club_members(cid, members)) return false;  // a half list would mislead
    // The rows are at hand anyway, so they also fill the club table. A list already stored there
    // is not replaced.
    if (ctx.clubs) {
      std::vector<uint32_t> ids;
      for (const tag_sql_row& m : members) ids.push_back(col_u32(m, 0));
      ctx.clubs->store_if_absent(cid, ids);
    }
    if (!w.u32(cid) || !put_rows16(w, members, [](Tsnap_writer& x, const tag_sql_row& m) {
          return x.u32(col_u32(m, 0)) && x.u16(static_cast<uint16_t>(col_u32(m, 1)));
        })) {
      log_refused("club member list", members.size(), ctx.limit);
      return false;
    }
  }
  return true;
}

// Kind 17: the clubs a user may join whose name holds the text.
bool put_club_search(const tag_snapshot_context& ctx, uint32_t uid, std::string_view text, std::vector<uint8_t>& out) {
  std::vector<tag_sql_row> clubs;
  if (!ctx.db->db_search_clubs(uid, text, clubs) || clubs.empty()) return false;
  Tsnap_writer w(out, ctx.limit);
  if (!put_rows16(w, clubs, put_club_entry)) {
    log_refused("club search result", clubs.size(), ctx.limit);
    return false;
  }
  for (const tag_sql_row& club : clubs) {
    uint32_t cid = col_u32(club, 0);
    // The member table's count first: joins and leaves go through the kernel, and the club table
    // holds the members as a member's sign-in last listed them. The table answers only when the
    // database cannot.
    uint32_t count = 0;
    const int c = ctx.db->db_count_club_members(cid);
    if (c >= 0) {
      count = static_cast<uint32_t>(c);
    } else if (!ctx.clubs || !ctx.clubs->member_count(cid, count)) {
      // One club without a count from either source drops the whole result.
      return false;
    }
    // The counts come after all entries, as pairs of club id and count in the order of the club
    // list.
    if (!(w.u32(cid) && w.u32(count))) {
      log_refused("club search result", clubs.size(), ctx.limit);
      return false;
    }
  }
  return true;
}

// Kind 22: the contact groups of a user and their members.
bool put_groups(const tag_snapshot_context& ctx, uint32_t uid, std::vector<uint8_t>& out) {
  std::vector<tag_sql_row> groups, members;
  if (!ctx.db->db_list_groups(uid, groups, members)) return false;
  Tsnap_writer w(out, ctx.limit);
  // Both lists stand one after the other in one vector. If the groups fit but the members do not,
  // the groups stay in the output and false tells the caller to drop it.
  const bool whole =
      put_rows16(w, groups,
                 [](Tsnap_writer& x, const tag_sql_row& r) {
                   return x.u32(col_u32(r, 0)) && x.text(col_text(r, 1)) &&
                          x.u16(static_cast<uint16_t>(col_u32(r, 2))) && x.u16(static_cast<uint16_t>(col_u32(r, 3)));
                 }) &&
      put_rows16(w, members,
                 [](Tsnap_writer& x, const tag_sql_row& r) { return x.u32(col_u32(r, 0)) && x.u32(col_u32(r, 1)); });
  if (!whole) {
    log_refused("contact group list", groups.size() + members.size(), ctx.limit);
    return false;
  }
  return true;
}

// Kind 8 after the company part: u32 length + the remark list of the user, then u32 length + the
// permission text of the user's first department (length 0 and one zero byte without one). False
// when the company part leaves it no room.
bool put_own_part(const tag_snapshot_context& ctx, uint32_t uid, size_t company_size, std::vector<uint8_t>& own) {
  // Without this check the subtraction below would wrap: a limit of 100 less a company part of 120
  // is a huge unsigned number, and the own part would have no bound.
  if (company_size > ctx.limit) {
    log_refused("company part", 0, ctx.limit);
    return false;
  }
  // The own part gets only what the company part leaves, so the two joined never pass ctx.limit.
  Tsnap_writer w(own, ctx.limit - company_size);
  put_sized(w, "remark list", [&](std::vector<uint8_t>& o, size_t l) { return put_remark_list(*ctx.db, uid, o, l); });
  std::string info;
  uint32_t did = ctx.db->db_get_first_dept(uid);
  if (did != 0 && ctx.db->db_get_dept_permission_info(did, info) && !info.empty() && w.room(4 + info.size())) {
    w.u32(static_cast<uint32_t>(info.size()));
    w.bytes(info.data(), info.size());
    return true;
  }
  // A text that was read but does not fit is logged, then replaced by the same five bytes that a
  // user without a department gets.
  if (!info.empty()) log_refused("department permission text", 1, ctx.limit);
  return w.u32(0) && w.u8(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool put_department_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit) {
  std::vector<tag_sql_row> rows;
  if (!db.db_list_departments(rows)) return false;
  Tsnap_writer w(out, limit);
  if (!put_rows16(w, rows, [](Tsnap_writer& x, const tag_sql_row& r) {
        return x.u32(col_u32(r, 0)) && x.u32(col_u32(r, 1)) && x.u16(static_cast<uint16_t>(col_u32(r, 2))) &&
               x.text(col_text(r, 3)) && x.i64(col_i64(r, 4)) && x.u16(static_cast<uint16_t>(col_u32(r, 5)));
      })) {
    log_refused("department list", rows.size(), limit);
    return false;
  }
  return true;
}

bool put_user_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit) {
  std::vector<tag_sql_row> rows;
  if (!db.db_list_users(rows)) return false;
  Tsnap_writer w(out, limit);
  if (!put_rows16(w, rows, [](Tsnap_writer& x, const tag_sql_row& r) {
        // The first character itself is sent, not its numeric value: the text "1" goes out as byte
        // 49, and an empty column as 0.
        std::string sex = col_text(r, 5);
        return x.u32(col_u32(r, 0)) && x.text(col_text(r, 1)) && x.text(col_text(r, 2)) && x.i64(col_i64(r, 3)) &&
               x.text(col_text(r, 4)) && x.u8(sex.empty() ? 0 : static_cast<uint8_t>(sex[0]));
      })) {
    log_refused("user list", rows.size(), limit);
    return false;
  }
  return true;
}

bool put_membership_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit) {
  std::vector<tag_sql_row> rows;
  if (!db.db_list_memberships(rows)) return false;
  Tsnap_writer w(out, limit);
  if (!put_rows16(w, rows, [](Tsnap_writer& x, const tag_sql_row& r) {
        return x.u32(col_u32(r, 0)) && x.u32(col_u32(r, 1)) && x.u16(static_cast<uint16_t>(col_u32(r, 2)));
      })) {
    log_refused("membership list", rows.size(), limit);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

Tlst_clubtable::Tlst_clubtable() : slots_(kSlots, nullptr) {}
Tlst_clubtable::~Tlst_clubtable() { clear(); }

bool Tlst_clubtable::member_count(uint32_t cid, uint32_t& count) const {
  // The club id is the index into slots_. Ids from kSlots up are not kept, so the answer for them
  // is the same false as for an unknown club.
  if (cid >= kSlots) return false;
  std::lock_guard<std::mutex> guard(slots_lock_);
  const tag_club* c = slots_[cid];
  if (!c) return false;
  count = static_cast<uint32_t>(c->members.size());
  return true;
}

void Tlst_clubtable::store_if_absent(uint32_t cid, const std::vector<uint32_t>& members) {
  if (cid >= kSlots) return;
  std::lock_guard<std::mutex> guard(slots_lock_);
  // The first list stored for a club stays until clear(); later calls do not refresh it.
  if (slots_[cid]) return;
  auto club = std::make_unique<tag_club>(tag_club{cid, members});
  // The slot holds a bare pointer and made_ owns the object. Moving the unique_ptr does not move
  // the club, so the pointer stays valid until clear().
  slots_[cid] = club.get();
  made_.push_back(std::move(club));
}

void Tlst_clubtable::clear() {
  std::lock_guard<std::mutex> guard(slots_lock_);
  // Only slots that were filled are reset, without a walk through the whole table. This must come
  // before made_ is emptied, since the ids are read from the clubs.
  for (auto& c : made_) slots_[c->cid] = nullptr;
  made_.clear();
}

// ---------------------------------------------------------------------------------------------

uint32_t next_data_version(uint32_t current) {
  uint32_t v = current + 1;
  return v > 65535 || v == 0 ? 1 : v;
}

Tlst_orgdata::Tlst_orgdata(std::string settings_path) : settings_path_(std::move(settings_path)) {
  // Each start moves on from the stored version and writes the new one back at once. A missing
  // entry reads as 0 and gives 1; a negative one gives 1 as well.
  int base = profile_get_int(settings_path_, "dataversion", "basedata", 0);
  uint32_t v = base < 0 ? 1 : next_data_version(static_cast<uint32_t>(base));
  version_ = v;
  if (!settings_path_.empty()) profile_write_int(settings_path_, "dataversion", "basedata", v);
}

std::shared_ptr<const std::vector<uint8_t>> Tlst_orgdata::company_part(Tfun_gatedb& db, size_t limit) {
  // The lock is held while the database is read, so askers arriving together wait and share one
  // buffer instead of each reading the lists.
  std::lock_guard<std::mutex> guard(lock_);
  if (changed_.load() || !buffer_ || limit != buffer_limit_) {
    // The flag is cleared before the rows are read: a change stored while they are read marks
    // again (and waits for this lock), so the next asker gets a buffer that holds it, under a
    // raised version.
    changed_ = false;
    auto fresh = std::make_shared<std::vector<uint8_t>>();
    Tsnap_writer w(*fresh, limit);
    put_sized(w, "department list", [&](std::vector<uint8_t>& o, size_t l) { return put_department_list(db, o, l); });
    put_sized(w, "user list", [&](std::vector<uint8_t>& o, size_t l) { return put_user_list(db, o, l); });
    put_sized(w, "membership list", [&](std::vector<uint8_t>& o, size_t l) { return put_membership_list(db, o, l); });
    // The old buffer is replaced, not changed: whoever still holds it keeps a complete snapshot
    // until they let go of it.
    buffer_ = std::move(fresh);
    buffer_limit_ = limit;
  }
  return buffer_;
}

void Tlst_orgdata::mark_changed() {
  // Further changes before the next rebuild return here, so a run of them raises the version once
  // and writes the settings file once.
  if (changed_.load()) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Checked again under the lock, because another caller may have set the mark while this one
  // waited; without it the version would rise twice.
  if (changed_.load()) return;
  changed_ = true;
  uint32_t v = next_data_version(version_.load());
  version_ = v;
  if (!settings_path_.empty()) profile_write_int(settings_path_, "dataversion", "basedata", v);
}

std::shared_ptr<const std::vector<uint8_t>> Tlst_orgdata::company_blob(
    const std::shared_ptr<const std::vector<uint8_t>>& company, const std::vector<uint8_t>& own,
    const std::function<std::vector<uint8_t>()>& make) {
  std::shared_ptr<tag_blob> entry;
  {
    std::lock_guard<std::mutex> guard(blobs_lock_);
    // Comparing pointers is enough: company_part makes a new vector for each rebuild, and
    // blobs_company_ keeps the old one alive, so its address cannot be used again.
    if (blobs_company_ != company) {
      blobs_.clear();
      blobs_company_ = company;
    }
    // The key is the full content of the own part, so users with the same remarks and permission
    // text get the same blob.
    auto it = blobs_.find(own);
    if (it == blobs_.end()) {
      // A full map is emptied as a whole. Askers already holding an entry finish with it through
      // their shared_ptr.
      if (blobs_.size() >= kKeptBlobs) blobs_.clear();
      it = blobs_.emplace(own, std::make_shared<tag_blob>()).first;
    }
    // The entry is taken out of the map's lock before compression, so a slow one does not hold up
    // askers with another own part.
    entry = it->second;
  }
  // The first asker compresses; the others of the same own part wait for its blob.
  std::lock_guard<std::mutex> guard(entry->lock);
  // An empty blob from a refused compression counts as made too, so it is not tried again for this
  // entry. If make() throws, made stays false and the next asker tries.
  if (!entry->made) {
    entry->blob = std::make_shared<const std::vector<uint8_t>>(make());
    entry->made = true;
  }
  return entry->blob;
}

// ---------------------------------------------------------------------------------------------

bool build_raw_snapshot(const tag_snapshot_context& ctx, uint16_t kind, uint32_t id, std::string_view text,
                        std::vector<uint8_t>& raw) {
  raw.clear();
  if (!ctx.db) return false;
  Tsnap_writer w(raw, ctx.limit);
  switch (kind) {
    case kSnapOrganisation: {
      if (!ctx.orgdata) return false;
      std::shared_ptr<const std::vector<uint8_t>> company = ctx.orgdata->company_part(*ctx.db, ctx.limit);
      std::vector<uint8_t> own;
      if (!put_own_part(ctx, id, company->size(), own)) return false;
      raw.reserve(company->size() + own.size());
      raw.insert(raw.end(), company->begin(), company->end());
      raw.insert(raw.end(), own.begin(), own.end());
      return true;
    }
    case kSnapUserTexts:
      // A list that fails or is refused still gives true here: the snapshot then consists of its
      // length field, 0.
      put_sized(w, "extended-field list",
                [&](std::vector<uint8_t>& o, size_t l) { return put_extended_list(*ctx.db, o, l); });
      return true;
    case kSnapClubs:
      return put_user_clubs(ctx, id, raw);
    case kSnapClubSearch:
      return put_club_search(ctx, id, text, raw);
    case kSnapGroups:
      return put_groups(ctx, id, raw);
    case kSnapOrder:
    case kSnapRegistration:  // the sign-up department list is served with self-registration
    default:
      return false;
  }
}

std::vector<uint8_t> build_snapshot(const tag_snapshot_context& ctx, uint16_t kind, uint32_t id,
                                    std::string_view text) {
  // Copies the shared blob. The dereference relies on build_shared_snapshot returning an empty
  // vector, never a null pointer.
  return *build_shared_snapshot(ctx, kind, id, text);
}

std::shared_ptr<const std::vector<uint8_t>> build_shared_snapshot(const tag_snapshot_context& ctx, uint16_t kind,
                                                                  uint32_t id, std::string_view text) {
  auto none = [] { return std::make_shared<const std::vector<uint8_t>>(); };
  if (!ctx.zlib || !ctx.zlib->compress || !ctx.db) return none();
  if (kind == kSnapOrganisation && ctx.orgdata) {
    // The company part is the same for everyone: its blob is compressed once per distinct own part.
    std::shared_ptr<const std::vector<uint8_t>> company = ctx.orgdata->company_part(*ctx.db, ctx.limit);
    std::vector<uint8_t> own;
    if (!put_own_part(ctx, id, company->size(), own)) return none();
    // The lambda captures locals by reference, which holds because company_blob calls it before
    // returning and does not store it. It is not called when the blob is already made, so the
    // joining is saved as well.
    return ctx.orgdata->company_blob(company, own, [&] {
      std::vector<uint8_t> raw;
      raw.reserve(company->size() + own.size());
      raw.insert(raw.end(), company->begin(), company->end());
      raw.insert(raw.end(), own.begin(), own.end());
      return compress_blob(ctx, kind, raw);
    });
  }
  std::vector<uint8_t> raw;
  if (!build_raw_snapshot(ctx, kind, id, text, raw) || raw.empty()) return none();
  return std::make_shared<const std::vector<uint8_t>>(compress_blob(ctx, kind, raw));
}

std::vector<uint8_t> compress_blob(const tag_snapshot_context& ctx, uint16_t kind, const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> blob;
  if (raw.empty() || !ctx.zlib || !ctx.zlib->compress) return blob;
  // zlib's bound for a stream of this size, held to the snapshot bound.
  const size_t bound = raw.size() + (raw.size() >> 12) + (raw.size() >> 14) + (raw.size() >> 25) + 13;
  // Four bytes of the limit are kept for the length in front. With a limit of 50000 the same data
  // has 49996 bytes of room and is refused if it does not compress to that; a limit of 4 or less
  // leaves none.
  const size_t room = std::min(bound, ctx.limit > 4 ? ctx.limit - 4 : 0);
  blob.resize(room + 4);
  // Goes in as the room available and comes back as the bytes used, which the final resize relies
  // on.
  unsigned long dest_len = static_cast<unsigned long>(room);
  if (ctx.zlib->compress(blob.data() + 4, &dest_len, raw.data(), raw.size()) != 0) {
    log_error("directory snapshot of kind %u: %zu raw bytes do not compress within %zu bytes; it is refused", kind,
              raw.size(), room);
    blob.clear();
    return blob;
  }
  // The raw length fills the 4 bytes left free in front of the stream; the blob is then cut to
  // what was used.
  store_u32(blob.data(), static_cast<uint32_t>(raw.size()));
  blob.resize(dest_len + 4);
  return blob;
}

}  // namespace kv::gate
