/*
 * Keeps, per user id, the checksum text of the photo and a cached answer on whether the main file
 * is on disk. load() builds a fresh map from the user table and the photo files without holding
 * the lock, lays over it what ensure() and set() recorded meanwhile, then swaps it in. The
 * snapshot walk writes those records, joined with each user's best session, as packed entries.
 * Every change to the records' set or checksums bumps one counter under the lock, which
 * presence_version() adds to the user table's own.
 */
#include "server/kernel/photocrc.h"

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/packet.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/kernel/database.h"
#include "server/kernel/userlist.h"

namespace kv {

Tlst_photocrc::Tlst_photocrc(std::string photo_folder) : folder_(std::move(photo_folder)) {}

std::string Tlst_photocrc::photo_path(uint32_t uid, const char* suffix) const {
  return join_path(folder_, std::to_string(uid) + suffix);
}

void Tlst_photocrc::ensure(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, made] = map_.try_emplace(uid);
  it->second.uid = uid;
  if (made) changes_.fetch_add(1, std::memory_order_release);
  // Only a mark that the uid needs a record: operator[] leaves a checksum set earlier during the
  // load untouched, and an added entry has looked_up 0, which load() tells apart from a real
  // checksum.
  if (loads_ > 0) made_while_loading_[uid];
}

void Tlst_photocrc::set(uint32_t uid, std::string_view crc) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& r = map_[uid];
  r.uid = uid;
  set_fixed_text(r.crc, sizeof r.crc, crc);
  r.looked_up = 1;
  r.exists = 1;
  changes_.fetch_add(1, std::memory_order_release);
  if (loads_ > 0) made_while_loading_[uid] = r;
}

bool Tlst_photocrc::get(uint32_t uid, std::string& out) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = map_.find(uid);
  // A record with an empty text counts as none, so users known only through ensure() give false
  // and out stays as it was.
  if (it == map_.end() || it->second.crc[0] == 0) return false;
  out = fixed_text(it->second.crc, sizeof it->second.crc);
  return true;
}

void Tlst_photocrc::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  map_.clear();
  changes_.fetch_add(1, std::memory_order_release);
}

size_t Tlst_photocrc::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return map_.size();
}

bool Tlst_photocrc::main_file_exists(uint32_t uid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = map_.find(uid);
    if (it != map_.end() && it->second.looked_up) return it->second.exists != 0;
  }
  // The disk is asked without the lock so that other threads are not held up. The record must be
  // looked up again afterwards, since a clear or a load may have replaced the map meanwhile.
  bool exists = file_exists(photo_path(uid));
  std::lock_guard<std::mutex> guard(lock_);
  auto it = map_.find(uid);
  if (it != map_.end()) {
    it->second.looked_up = 1;
    it->second.exists = exists ? 1 : 0;
  }
  return exists;
}

void Tlst_photocrc::load(Tfun_database& db) {
  // The map in use stays as it is while the table is read; what is set meanwhile is kept aside
  // and laid over what was read.
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A count, not a flag, because loads may overlap: the records kept aside are dropped only when
    // the last one ends.
    ++loads_;
  }
  // Runs on each way out, the early return included. It takes the lock itself, so the guard at the
  // end of load() must be declared after it and thus be released first.
  struct Tdone {
    Tlst_photocrc& self;
    ~Tdone() {
      std::lock_guard<std::mutex> guard(self.lock_);
      if (--self.loads_ == 0) self.made_while_loading_.clear();
    }
  } done{*this};
  std::string table = db.table_name("imuser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows([&](MYSQL*) { return "select uid,photocrc from `" + table + "`;"; }, rows)) {
    log_error("photo checksums: the user table could not be read; the map is kept as it was");
    return;
  }
  std::map<uint32_t, tag_photo_crc> loaded;
  for (const tag_sql_row& row : rows) {
    if (row.size() < 2 || !row[0]) continue;
    uint32_t uid = static_cast<uint32_t>(std::strtoul(row[0]->c_str(), nullptr, 10));
    tag_photo_crc r;
    r.uid = uid;
    // A text over 63 bytes would not fit with its terminator; it is left empty and so handled
    // below like a missing checksum.
    if (row[1] && !row[1]->empty() && row[1]->size() <= 63) set_fixed_text(r.crc, sizeof r.crc, *row[1]);
    loaded[uid] = r;
  }
  // Reconciled with the files in uid order.
  for (auto& entry : loaded) {
    const uint32_t uid = entry.first;
    tag_photo_crc& r = entry.second;
    std::string main_file = photo_path(uid);
    if (r.crc[0] == 0) {
      if (!file_exists(main_file) || !file_exists(photo_path(uid, "m")) || !file_exists(photo_path(uid, "s"))) continue;
      uint32_t crc = crc32_of_file(main_file);
      // A result of 0 is not taken as a checksum; the record stays empty and the column is not
      // written.
      if (crc == 0) continue;
      std::string text = std::to_string(crc);
      set_fixed_text(r.crc, sizeof r.crc, text);
      db.exec([&](MYSQL* h) {
        return "update `" + table + "` set photocrc = '" + mysql_escape(h, text) + "' where uid = '" +
               std::to_string(uid) + "';";
      });
    } else if (!file_exists(main_file)) {
      r.crc[0] = 0;
      db.exec([&](MYSQL*) { return "update `" + table + "` set photocrc = '' where uid = '" + std::to_string(uid) + "';"; });
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [uid, r] : made_while_loading_) {
    tag_photo_crc& kept = loaded[uid];
    kept.uid = uid;
    // A record only added keeps the checksum read from its row; one with a checksum set replaces
    // it whole.
    if (r.looked_up) kept = r;  // a checksum set: newer than the row read
  }
  // The old map ends up in loaded, which is destroyed after the guard, so freeing it does not hold
  // the lock.
  map_.swap(loaded);
  changes_.fetch_add(1, std::memory_order_release);
}

uint64_t presence_version(Tlst_userlist* users, Tlst_photocrc* map) {
  const uint64_t table = users ? users->changes() : 0;
  return table + (map ? map->changes() : 0);
}

bool Tlst_photocrc::build_state_snapshot(Tlst_userlist* users, std::vector<uint8_t>& out, size_t limit, uint16_t& count,
                                         uint64_t* version) {
  count = 0;
  const size_t start = out.size();
  uint32_t entries = 0;
  std::lock_guard<std::mutex> guard(lock_);
  std::unique_lock<CriticalSection> table_lock;
  if (users) table_lock = users->lock();
  // Nothing changes while both locks are held: the walk shows exactly the changes counted here.
  if (version) *version = presence_version(users, this);
  for (auto& [uid, r] : map_) {
    const tag_session* best = nullptr;
    if (users) {
      if (tag_user_record* user = users->find_locked(uid)) {
        for (const tag_session* s : user->sessions) {
          // The lowest state wins and a tie keeps the earlier session: with states 5, 3, 1, 1 the
          // third is chosen.
          if (s->state < 4 && (!best || s->state < best->state)) best = s;
        }
      }
    }
    if (r.crc[0] == 0 && !best) continue;
    std::string name = best ? fixed_text(best->name, sizeof best->name) : std::string();
    std::string crc = fixed_text(r.crc, sizeof r.crc);
    // The fixed parts plus two terminators: a 3-byte name and a 10-byte checksum need
    // 4+2+2+3+1+2+10+1 = 25 bytes.
    const size_t need = 4 + 2 + 2 + name.size() + 1 + 2 + crc.size() + 1;
    // The limit covers all of out, including what the caller had in it before. The test comes
    // before the entry is added, so exactly 65535 entries still pass.
    if (entries == 0xFFFF || out.size() + need > limit) {
      out.resize(start);
      return false;
    }
    const size_t at = out.size();
    out.resize(at + need);
    // Taken anew for each entry, because the resize may have moved the buffer.
    uint8_t* cursor = out.data() + at;
    store_u32(cursor, uid);
    store_u16(cursor + 4, best ? best->state : 4);
    store_u16(cursor + 6, best ? static_cast<uint16_t>(best->kind) : 0);
    cursor += 8;
    std::memcpy(cursor, name.data(), name.size());
    cursor[name.size()] = 0;
    cursor += name.size() + 1;
    store_u16(cursor, best ? static_cast<uint16_t>(best->client_class) : 0);
    cursor += 2;
    std::memcpy(cursor, crc.data(), crc.size());
    cursor[crc.size()] = 0;
    ++entries;
  }
  count = static_cast<uint16_t>(entries);
  return true;
}

}  // namespace kv
