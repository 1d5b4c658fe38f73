/*
 * Keeps the user records and answers lookups, counts and searches over them. A full reload runs
 * mark_all_absent, then add_or_update for each user received, then remove_absent, which retires
 * those not seen again. Status changes are compared with the online limit from the permission
 * object, and crossings are passed on to the department list's counters. Helpers ending in _locked
 * take no lock themselves, so their callers must already hold it. The search relies on the pinyin
 * keys that make_search_keys stores in each record.
 */
#include "client/session/run_userlist.h"

#include <algorithm>

#include "client/session/run_deptlist.h"
#include "client/session/run_permission.h"
#include "platform/codepage.h"

namespace kv {

// The own lock is declared before lock_ in the class and is therefore built first, which lets
// lock_ take its address here.
Trun_userlist::Trun_userlist(Tdirectory_lock* lock)
    : own_lock_(lock ? nullptr : new Tdirectory_lock), lock_(lock ? lock : own_lock_.get()),
      converter_(new TkvPinYinConv) {}

Trun_userlist::~Trun_userlist() { clear(); }

void Trun_userlist::bind(Trun_deptlist* depts, const Trun_permission* permission) {
  depts_ = depts;
  permission_ = permission;
}

// Without a permission object the limit is 4, the same value that object holds before rights
// arrive.
uint32_t Trun_userlist::online_limit() const {
  return permission_ ? permission_->online_limit() : 4u;
}

// A record sits either in the map or in gone_, so the two loops free each one once. Pointers
// handed out earlier are invalid from here on.
void Trun_userlist::clear() {
  Twrite_guard g(*lock_);
  for (auto& [uid, user] : users) delete user;  // nodes belong to the departments
  users.clear();
  for (tag_user_data* user : gone_) delete user;
  gone_.clear();
}

size_t Trun_userlist::gone_count() const {
  Tread_guard g(*lock_);
  return gone_.size();
}

// The caller must erase the record from the map under the same lock, or clear() would delete it
// twice.
void Trun_userlist::retire_locked(tag_user_data* user) {
  drop_memberships_locked(user);
  user->gone = true;
  gone_.push_back(user);
}

// With users 5, 7 and 9 known and a reload that brings only 5 and 9 with a nonzero present, 7
// keeps 0 and remove_absent retires it.
void Trun_userlist::mark_all_absent() {
  Twrite_guard g(*lock_);
  for (auto& [uid, user] : users) user->present = 0;
}

void Trun_userlist::mark_all_present() {
  Twrite_guard g(*lock_);
  for (auto& [uid, user] : users) user->present = 1;
}

// The record must be a separate heap object that is not already in the list, because the update
// path deletes it. Callers have to go on with the returned pointer. A known user keeps his
// record's address, and fields not copied here, such as memberships, remark and ports, survive the
// update.
tag_user_data* Trun_userlist::add_or_update(tag_user_data* record) {
  if (!record) return nullptr;
  Twrite_guard g(*lock_);
  tag_user_data* known = find_locked(record->uid);
  if (known) {
    known->present = record->present;
    known->status = record->status;
    known->account = record->account;
    known->name = record->name;
    known->show.clear();
    if (!record->show.empty()) known->show = record->show;
    known->tcolor = record->tcolor;
    known->sex = record->sex;
    delete record;
    return known;
  }
  // This comes before the keys are built, so a user without a name gets keys made from his
  // account.
  if (record->name.empty() && !record->account.empty()) record->name = record->account;
  make_search_keys(record);
  users[record->uid] = record;
  return record;
}

// The department ids are copied first, so the loop does not walk the membership list while
// remove_member is at work on the departments.
void Trun_userlist::drop_memberships_locked(tag_user_data* user) {
  if (depts_) {
    std::vector<uint32_t> dids;
    for (tag_deptuser_sub_node* n : user->memberships) dids.push_back(n->did);
    for (uint32_t did : dids) depts_->remove_member(did, user->uid);
  }
  user->memberships.clear();
}

void Trun_userlist::remove_absent() {
  Twrite_guard g(*lock_);
  for (auto it = users.begin(); it != users.end();) {
    if (it->second->present == 0) {
      retire_locked(it->second);
      // erase returns the next entry, which keeps the walk valid after the current one is gone.
      it = users.erase(it);
    } else {
      ++it;
    }
  }
}

// Uses find rather than the index operator, which would insert a null record for an unknown id.
tag_user_data* Trun_userlist::find_locked(uint32_t uid) const {
  auto it = users.find(uid);
  return it == users.end() ? nullptr : it->second;
}

tag_user_data* Trun_userlist::find_user(uint32_t uid) const {
  Tread_guard g(*lock_);
  return find_locked(uid);
}

void Trun_userlist::remove_user(uint32_t uid) {
  Twrite_guard g(*lock_);
  auto it = users.find(uid);
  if (it == users.end()) return;
  retire_locked(it->second);
  users.erase(it);
}

// Returns the crossing as seen against the current limit. With a limit of 3, going from 4 to 0
// gives 1, from 0 to 3 gives 0, and from 0 to 2 gives 2 because both count as online.
int Trun_userlist::set_status(uint32_t uid, uint16_t status, bool status_only, uint16_t kind,
                              std::string_view text, uint16_t value, uint16_t p2p_port,
                              uint16_t port2) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  int result = 2;
  if (user) {
    uint16_t old = user->status;
    uint32_t limit = online_limit();
    // A status-only change keeps the terminal fields, but the ports further down are still taken.
    if (!status_only) {
      user->terminal_kind = kind;
      assign_clipped(user->terminal_text, text, tag_user_data::kTerminalText);
      user->terminal_value = value;
    }
    if (old >= limit && status < limit) result = 1;
    else if (old < limit && status >= limit) result = 0;
    // Stored before the department calls, so a first full recount already sees the new status.
    user->status = status;
    // A port of 0 means none was given, and the known one stays.
    if (p2p_port != 0) user->p2p_port = p2p_port;
    if (port2 != 0) user->port2 = port2;
    // A crossing moves only this user's departments; a full recount when none was made yet.
    if (depts_ && depts_->counted() && result != 2) {
      depts_->adjust_online(user, result == 1 ? 1 : -1);
      return result;
    }
  }
  // Reached when nothing crossed, when the user is unknown or when no count exists yet; only the
  // last case costs a full recount.
  if (depts_ && !depts_->counted()) depts_->update_counts();
  return result;
}

void Trun_userlist::set_presence(uint32_t uid, uint16_t status, uint16_t kind,
                                 std::string_view text, uint16_t value,
                                 std::string_view photo_digest) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return;
  user->status = status;
  user->terminal_kind = kind;
  assign_clipped(user->terminal_text, text, tag_user_data::kTerminalText);
  user->terminal_value = value;
  assign_clipped(user->photo_crc, photo_digest, tag_user_data::kPhotoCrc);
}

// A null text keeps the stored value, while the two ports are overwritten even with 0.
void Trun_userlist::set_profile(uint32_t uid, const char* mac, const char* lan_ip,
                                uint32_t lan_port, const char* gateway_ip,
                                uint32_t gateway_port) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return;
  if (mac) assign_clipped(user->mac_text, mac, tag_user_data::kMacText);
  if (lan_ip) assign_clipped(user->lan_ip, lan_ip, tag_user_data::kAddress);
  if (gateway_ip) assign_clipped(user->gateway_ip, gateway_ip, tag_user_data::kAddress);
  user->lan_port = lan_port;
  user->gateway_port = gateway_port;
}

int Trun_userlist::set_name_show(uint32_t uid, std::string_view name_utf8,
                                 std::string_view show_utf8, uint8_t sex) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return 0;
  user->name = utf8_clipped(name_utf8, tag_user_data::kName);
  user->show = utf8_clipped(show_utf8, tag_user_data::kShow);
  user->sex = sex;
  // The keys derive from the name, so they are rebuilt under the same exclusive lock that changed
  // it.
  make_search_keys(user);
  return 1;
}

int Trun_userlist::set_name(uint32_t uid, std::u16string_view name) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return 0;
  assign_clipped(user->name, name, tag_user_data::kName);
  return 1;
}

int Trun_userlist::set_show(uint32_t uid, std::u16string_view show) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return 0;
  assign_clipped(user->show, show, tag_user_data::kShow);
  return 1;
}

void Trun_userlist::set_contact_texts(uint32_t uid, std::string_view tel,
                                      std::string_view mobile, std::string_view jobs) {
  // The conversion runs before the lock is taken, which keeps the exclusive section short.
  set_contact_texts_wide(uid, utf8_to_utf16(tel), utf8_to_utf16(mobile), utf8_to_utf16(jobs));
}

void Trun_userlist::set_contact_texts_wide(uint32_t uid, std::u16string_view tel,
                                           std::u16string_view mobile,
                                           std::u16string_view jobs) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return;
  assign_clipped(user->tel, tel, tag_user_data::kTel);
  assign_clipped(user->mobile, mobile, tag_user_data::kMobile);
  assign_clipped(user->jobs, jobs, tag_user_data::kJobs);
}

// A null or empty text removes the remark.
void Trun_userlist::set_remark(uint32_t uid, const char16_t* text) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return;
  user->remark.clear();
  if (text && *text) assign_clipped(user->remark, text, tag_user_data::kRemark);
}

void Trun_userlist::set_remark_utf8(uint32_t uid, std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  // Passing a C string means that the remark ends at the first zero character.
  set_remark(uid, wide.c_str());
}

void Trun_userlist::set_member_position(uint32_t uid, uint32_t did, uint32_t position) {
  Twrite_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user) return;
  // Only the first membership in that department changes; a user who is not a member there is left
  // as he is.
  for (tag_deptuser_sub_node* n : user->memberships) {
    if (n->did == did) {
      n->position = position;
      return;
    }
  }
}

uint32_t Trun_userlist::first_dept_of_user(uint32_t uid) const {
  Tread_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  return user ? user->main_dept() : 0;
}

uint16_t Trun_userlist::get_p2p_port(uint32_t uid) const {
  Tread_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  return user ? user->p2p_port : 0;
}

// Walks from the main department up through pdid until 0 or an unknown parent, then writes the
// names in reverse. For department 12 under 3, with 3 at the top, the chain is 12, 3 and the text
// reads name of 3, then name of 12. Text already in output is kept and gets a separator after it.
void Trun_userlist::get_dept_path(uint32_t uid, std::u16string& output) const {
  Tread_guard g(*lock_);
  tag_user_data* user = find_locked(uid);
  if (!user || !depts_ || user->memberships.empty()) return;
  std::vector<const tag_dept_data*> chain;
  const tag_dept_data* d = depts_->find_locked(user->main_dept());
  while (d) {
    if (std::find(chain.begin(), chain.end(), d) != chain.end()) break;  // a parent cycle
    chain.push_back(d);
    if (d->pdid == 0) break;
    d = depts_->find_locked(d->pdid);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!output.empty()) output += u" > ";
    output += (*it)->name;
  }
}

void Trun_userlist::set_all_offline() {
  Twrite_guard g(*lock_);
  // Status 4 is below neither possible limit, 3 nor 4, so everyone counts as offline whatever the
  // rights are.
  for (auto& [uid, user] : users) user->status = 4;
  if (depts_) depts_->update_counts();
}

// Visibility follows the main department alone; with no department list bound, every user is
// visible.
bool Trun_userlist::user_visible_locked(const tag_user_data* user) const {
  return !depts_ || depts_->visible_id_locked(user->main_dept());
}

uint32_t Trun_userlist::count_visible_users() const {
  Tread_guard g(*lock_);
  uint32_t n = 0;
  for (auto& [uid, user] : users) {
    if (user_visible_locked(user)) ++n;
  }
  return n;
}

uint32_t Trun_userlist::count_visible_online() const {
  Tread_guard g(*lock_);
  uint32_t n = 0;
  // Read once, because the rights are not guarded by the directory lock and could change the limit
  // halfway through the count.
  uint32_t limit = online_limit();
  for (auto& [uid, user] : users) {
    if (user->status < limit && user_visible_locked(user)) ++n;
  }
  return n;
}

uint32_t Trun_userlist::count() const {
  Tread_guard g(*lock_);
  return static_cast<uint32_t>(users.size());
}

namespace {
bool starts_with(const std::u16string& s, std::u16string_view p) {
  return s.size() >= p.size() && std::u16string_view(s).substr(0, p.size()) == p;
}
bool contains(const std::u16string& s, std::u16string_view p) {
  return std::u16string_view(s).find(p) != std::u16string_view::npos;
}
}  // namespace

// Results are appended to output, which is not cleared. An empty text matches every visible user,
// so it gives the first ten and true if there are more.
bool Trun_userlist::search(std::u16string_view text, std::vector<tag_user_data*>& output) const {
  std::u16string key = lower_ascii(text);
  Tread_guard g(*lock_);
  std::vector<tag_user_data*> hits;
  tag_user_data* exact = nullptr;  // the user whose account is the text, wherever he stands
  bool more = false;
  for (auto& [uid, user] : users) {
    if (!user_visible_locked(user)) continue;
    if (starts_with(user->initials, key) || starts_with(user->pinyin, key) ||
        contains(user->name, key) || contains(user->account, key) ||
        contains(user->initials, key) || contains(user->pinyin, key)) {
      if (exact == nullptr && lower_ascii(user->account) == key) {
        exact = user;
      } else if (hits.size() < kSearchLimit) {
        // The map is ordered by id, so hits fill up in ascending order without a sort.
        hits.push_back(user);
      } else {
        more = true;
        // Nothing more to learn once the list is full, more match and the exact one is found.
        if (exact != nullptr) break;
      }
    }
  }
  if (exact != nullptr) {
    output.push_back(exact);
    // The exact match needs one of the ten places. With ten other hits the last one is dropped and
    // more becomes true; with nine, all ten fit and more stays as it was.
    if (hits.size() == kSearchLimit) {
      hits.pop_back();
      more = true;
    }
  }
  output.insert(output.end(), hits.begin(), hits.end());
  return more;
}

namespace {
// Pinyin output back to UTF-16: plain ASCII is widened directly, anything else goes through
// the code page.
std::u16string widen_pinyin(const std::string& gbk) {
  for (char c : gbk) {
    if (static_cast<unsigned char>(c) >= 0x80) return codepage_to_utf16(gbk, 936);
  }
  // Bytes below 0x80 have the same value in UTF-16, so they can be copied one by one.
  return std::u16string(gbk.begin(), gbk.end());
}
}  // namespace

void Trun_userlist::make_search_keys(tag_user_data* record) {
  // The converter is not thread-safe; every caller holds the exclusive lock. The name goes to
  // the code page once for both keys.
  std::string ansi = utf16_to_codepage(record->name, 936);
  converter_->separator = 0;
  converter_->first_letter_upper = 1;
  converter_->other_letters_upper = 1;
  converter_->initials_only = 0;
  std::string full_gbk;
  converter_->convert_ansi(ansi, full_gbk);
  // Lowered with the same function that search applies to the typed text, so the two can be
  // compared directly.
  std::u16string full = lower_ascii(widen_pinyin(full_gbk));
  // A name equal to its own converted form needs no keys, since search also looks inside the name
  // itself.
  if (full == record->name) return;
  assign_clipped(record->pinyin, full, tag_user_data::kPinyin);
  converter_->initials_only = 1;
  std::string initials_gbk;
  converter_->convert_ansi(ansi, initials_gbk);
  // Put back so that the shared converter is not left in initials mode.
  converter_->initials_only = 0;
  assign_clipped(record->initials, lower_ascii(widen_pinyin(initials_gbk)), tag_user_data::kInitials);
}

}  // namespace kv
