// Tlst_photocrc: the kernel's map from user id to the checksum of the user's photo (the decimal
// CRC-32 text of the main photo file data/photo/<uid>) and the cached existence of that file. It
// is loaded from imuser and reconciled with the photo files at every database open, kept up to
// date by the photo checksum command 28, the new-account notice 1013 and the session attach, and
// walked for the user-state snapshot of the list transfers.
//
// Owner: Tsvr_main (made in the start before the worker, deleted in the stop). Threads: load() on
// the thread that opens the database; every other operation on the engine workers. Thread-safe:
// one lock guards the map; the snapshot walk takes the online-user table's lock inside it (that
// order, never the other way round).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_database;
class Tlst_userlist;

struct tag_photo_crc {
  uint32_t uid = 0;
  char crc[64] = {};       // decimal CRC-32 text of the main photo file; empty when not known
  uint8_t looked_up = 0;   // 1 when the main file's existence has been looked up
  uint8_t exists = 0;      // the result of that look-up
};

class Tlst_photocrc {
 public:
  // photo_folder: the folder of the photo files (program folder + data/photo/).
  explicit Tlst_photocrc(std::string photo_folder);

  // Adds an empty record for the uid when it has none.
  void ensure(uint32_t uid);
  // Stores a checksum text (cut to 63 bytes), adding the record when missing; marks the main file
  // as looked up and present.
  void set(uint32_t uid, std::string_view crc);
  // The non-empty checksum of the uid; false when it has none.
  bool get(uint32_t uid, std::string& out);
  void clear();
  size_t size();

  // The map rebuilt from imuser: records of every user, checksums taken from the photo files
  // when the column is empty and the three files exist, emptied when the main file is gone (the
  // column follows in both cases).
  // The map in use stays while the table is read, and is kept when it cannot be read; the
  // records added and the checksums set while it reads are kept over what it read.
  void load(Tfun_database& db);

  // Whether the main photo file of the uid exists: the cached answer when looked up, else a look
  // on disk, cached when the uid has a record.
  bool main_file_exists(uint32_t uid);

  // The entries of the user-state snapshot, appended to out: per user with a checksum or a
  // session in a state below 4: u32 uid, u16 state (4 offline), u16 session kind, the session's
  // name and a NUL, u16 client class, the checksum and a NUL. The list is whole or refused: false,
  // with nothing appended, when `out` would pass `limit` bytes or the entries are more than 65535
  // (a u16 count says how many). `count` gets the number of entries.
  // `version` gets the presence version the entries show (see presence_version), read under both
  // locks: every change counted in it is in the entries.
  bool build_state_snapshot(Tlst_userlist* users, std::vector<uint8_t>& out, size_t limit, uint16_t& count,
                            uint64_t* version = nullptr);

  // Changes made to the map (a checksum set, a record added, a clear, a load), counted under the
  // map's lock as each is made.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  std::string photo_path(uint32_t uid, const char* suffix = "") const;

 private:
  std::string folder_;
  std::mutex lock_;
  std::map<uint32_t, tag_photo_crc> map_;
  int loads_ = 0;                                         // loads reading the table now
  std::map<uint32_t, tag_photo_crc> made_while_loading_;  // records added or set meanwhile
  std::atomic<uint64_t> changes_{0};
};

// What the user-state list shows has changed when this grows: the table's presence changes plus
// the map's checksum changes, each counted under its own lock after the change is made. Read it
// before asking for a list: a list whose version (read while the walk holds both locks) is at
// least this one shows every change made before the read. Either may be null.
uint64_t presence_version(Tlst_userlist* users, Tlst_photocrc* map);

}  // namespace kv
