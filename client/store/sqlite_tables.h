// The other three tables of the per-user store: extended profiles ("imexte",
// Tfun_sqlite_exte), the log of file transfers ("imfile", Tfun_sqlite_files) and the photo
// checksums ("imuser", Tfun_sqlite_user), with their row records.
//
// Ownership: each table object is created and owned by the per-user store (Tdbx_imdb); the
// connection is the store's. Threads: any client thread. Thread-safe: statements run under the
// connection's lock; the operations made of two statements (save, set) hold it across both.
// Queries throw Tfun_sqlite3_exception when the engine refuses them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/store/sqlite3_db.h"

namespace kv {

// One extended profile; texts UTF-16, zero-terminated.
struct tag_user_exte {
  uint32_t uid;
  int32_t age;
  char16_t tel[32];
  char16_t fax[32];
  char16_t jobs[128];
  char16_t email[256];
  char16_t mobile[32];
  char16_t birthday[32];
  char16_t province[64];
  char16_t city[64];
  char16_t website[256];
  char16_t others[512];
  uint32_t extver;  // profile version given by the server
};

// One file transfer.
struct tag_file_data {
  uint32_t notice_id;  // number of the offline-file notice; no column holds it
  uint32_t id;         // row id (filled by reads)
  int32_t work_type;   // 0 received, 1 sent
  int32_t transfer_state;
  uint32_t user_id;  // the other party
  char remote_filename[512];
  char16_t local_filename[512];
  uint64_t file_size;
  char verify_guid[512];
  char upload_time[32];
  char begin_time[64];
  char end_time[64];
};

class Tfun_sqlite_exte {
 public:
  explicit Tfun_sqlite_exte(Tfun_sqlite3_db* db) : db_(db) {}
  static std::string create_statement(const std::string& name);
  // Adds the jobs column to an existing table (false) or creates the table (true when made).
  bool create_table(const char* name);
  // Inserts the profile, or updates it when a row of a version above 0 exists.
  int save(tag_user_exte& rec);
  int update(tag_user_exte& rec);
  uint32_t get_version(uint32_t uid);
  // 1 and the record filled when exactly one row is found, else the row count.
  int select(tag_user_exte& rec);

 private:
  int insert_row(tag_user_exte& rec);
  Tfun_sqlite3_db* db_;
  std::string name_;
};

class Tfun_sqlite_files {
 public:
  explicit Tfun_sqlite_files(Tfun_sqlite3_db* db) : db_(db) {}
  static std::string create_statement(const std::string& name);
  bool create_table(const char* name);
  int insert(tag_file_data& rec);
  int delete_by_guid(const tag_file_data& rec);
  int update_state(const tag_file_data& rec);
  int update_local_name(const tag_file_data& rec);
  // True when a row has the GUID; rec (when given) receives the first such row.
  bool select_by_guid(const char* guid, tag_file_data* rec);
  int select_by_work_type(std::vector<std::unique_ptr<tag_file_data>>& out, int32_t work_type);
  void delete_file(uint32_t id);
  // Deletes the listed rows, all or none; rows deleted or -1.
  int delete_files(const std::vector<uint32_t>& ids) { return db_->delete_ids(name_, ids); }

 private:
  static void read_row(const Tfun_sqlite3_table& t, tag_file_data& rec);
  Tfun_sqlite3_db* db_;
  std::string name_;
};

class Tfun_sqlite_user {
 public:
  explicit Tfun_sqlite_user(Tfun_sqlite3_db* db) : db_(db) {}
  static std::string create_statement(const std::string& name);
  bool create_table(const char* name);
  int insert(uint32_t uid, const char* crc);
  void remove(uint32_t uid);  // the table's delete
  // Replaces the checksum of uid; the result of the insert.
  int set(uint32_t uid, const char* crc);
  // out (out_size bytes) receives the checksum when exactly one row is found.
  bool get(uint32_t uid, char* out, size_t out_size = 64);

 private:
  Tfun_sqlite3_db* db_;
  std::string name_;
};

}  // namespace kv
