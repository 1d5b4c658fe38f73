// Tdbx_imdb: the per-user store, the one object through which the client reads and writes the
// signed-in user's local database "msg.db" with its tables "imuser" (photo checksums, part 1),
// "imexte" (extended profiles, part 2), "imfile" (file transfers, part 3) and "immsg" (messages,
// part 4).
//
// Ownership: the main window creates one at each sign-in (deleting the previous one), keeps it in
// g_dbx_imdb and deletes it in its offline clean-up; the store owns its connection holder and its
// four table objects. Threads: the user interface thread, the session's connection thread and the
// stored-message worker call it side by side; it is replaced or deleted only on the user interface
// thread while no worker uses it. Thread-safe through the connection's one lock.
//
// Errors: no call of the store throws. A call the engine refuses gives its failure value (-1, 0,
// false or nothing read) and writes its reason to the log; a caller that says what failed in its
// own words (a log line of its own, a message box) runs its calls as one `step`, whose Tsql_status
// carries the first refusal's code and message, and the store then logs nothing itself.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/store/sqlite3_db.h"
#include "client/store/sqlite_message.h"
#include "client/store/sqlite_status.h"
#include "client/store/sqlite_tables.h"

namespace kv {

enum : uint32_t { kPartUser = 1, kPartExte = 2, kPartFiles = 3, kPartMessages = 4 };

class Tdbx_imdb {
 public:
  Tdbx_imdb();
  ~Tdbx_imdb();
  Tdbx_imdb(const Tdbx_imdb&) = delete;
  Tdbx_imdb& operator=(const Tdbx_imdb&) = delete;

  // Opens (creating when missing) the database file and its four tables; the status says why a
  // file could not be opened. A path whose UTF-8 form exceeds 511 bytes is refused. The file is
  // the user's alone (mode 0600) and runs with write-ahead logging and a normal sync level.
  Tsql_status open_store(const std::string& path);
  // The same, true on success (a failure is logged).
  bool open(const std::u16string& path);
  bool open_utf8(const std::string& path);
  bool is_open() const { return messages_ != nullptr; }

  // Runs calls of this store as one step on this thread: the status of the first call in it that
  // the engine refused (a later call still runs and gives its failure value). Steps may nest; the
  // outer one gets the refusal.
  Tsql_status step(const std::function<void()>& calls);

  void close_tables();
  bool attach(uint32_t part, const char* name);

  int insert(void* record, uint32_t part);
  // A delivered message stored once (Tfun_sqlite_message::insert_delivered): 1 stored, 0 stored
  // already (nothing written), -1 refused. kernel_id: the kernel's message id, 0 when unknown.
  int insert_delivered(tag_db_message& rec, uint32_t kernel_id);
  int delete_by_id(void* record, uint32_t part);
  int select_by_id(void* record, uint32_t part);

  int update_file_state(const tag_file_data& rec) {
    return quiet("update_file_state", int(-1), [&] { return files_->update_state(rec); });
  }
  int update_file_local_name(const tag_file_data& rec) {
    return quiet("update_file_local_name", int(-1), [&] { return files_->update_local_name(rec); });
  }
  int select_files_by_work_type(std::vector<std::unique_ptr<tag_file_data>>& out, int32_t work_type) {
    return quiet("select_files_by_work_type", int(-1), [&] { return files_->select_by_work_type(out, work_type); });
  }
  void delete_file(uint32_t id) {
    quiet("delete_file", [&] { files_->delete_file(id); });
  }
  bool select_file_by_guid(const char* guid, tag_file_data* rec) {
    return quiet("select_file_by_guid", bool(false), [&] { return files_->select_by_guid(guid, rec); });
  }
  uint32_t get_exte_version(uint32_t uid) {
    return quiet("get_exte_version", uint32_t(0), [&] { return exte_->get_version(uid); });
  }
  int set_photo_crc(uint32_t uid, const char* crc) {
    return quiet("set_photo_crc", int(-1), [&] { return users_->set(uid, crc); });
  }
  bool get_photo_crc(uint32_t uid, char* out, size_t out_size = 64) {
    return quiet("get_photo_crc", bool(false), [&] { return users_->get(uid, out, out_size); });
  }
  int select_last_party_messages(Tdb_message_list& out, uint32_t party, int32_t type, int32_t count) {
    return quiet("select_last_party_messages", int(-1),
                 [&] { return messages_->select_last_of_party(out, party, type, count); });
  }
  int select_party_messages(Tdb_message_list& out, uint32_t party, int32_t type) {
    return quiet("select_party_messages", int(-1), [&] { return messages_->select_of_party(out, party, type); });
  }
  int select_messages_by_type(int32_t type, Tdb_message_list& out) {
    return quiet("select_messages_by_type", int(-1), [&] { return messages_->select_by_type(type, out); });
  }
  int select_messages_to(Tdb_message_list& out, uint32_t recvid, int32_t type) {
    return quiet("select_messages_to", int(-1), [&] { return messages_->select_by_type_recvid(out, recvid, type); });
  }
  int select_messages_by_showed(Tdb_message_list& out, int32_t type, bool shown) {
    return quiet("select_messages_by_showed", int(-1), [&] { return messages_->select_by_showed(out, type, shown); });
  }
  int select_messages_by_party_showed(tag_db_message& rec, bool by_sender) {
    return quiet("select_messages_by_party_showed", int(-1),
                 [&] { return messages_->select_by_party_showed(rec, by_sender); });
  }
  int select_unshown_by_party(tag_db_message& rec, bool by_sender, int32_t other_type) {
    return quiet("select_unshown_by_party", int(-1),
                 [&] { return messages_->select_unshown_by_party(rec, by_sender, other_type); });
  }
  bool select_unshown_messages(tag_db_message& rec) {
    return quiet("select_unshown_messages", bool(false),
                 [&] { return messages_ ? messages_->select_unshown(rec) : false; });
  }
  void delete_message(uint32_t id) {
    quiet("delete_message", [&] { messages_->delete_message(id); });
  }
  // History pages (see Tfun_sqlite_message); the deletes are all or none and give -1 on failure.
  int count_messages(const tag_message_scope& scope) {
    return quiet("count_messages", int(-1), [&] { return messages_->count_scope(scope); });
  }
  uint32_t message_id_at(const tag_message_scope& scope, int64_t from_id, bool forward, int skip) {
    return quiet("message_id_at", uint32_t(0), [&] { return messages_->scope_id_at(scope, from_id, forward, skip); });
  }
  int select_messages_from(const tag_message_scope& scope, uint32_t first_id, int limit, Tdb_message_list& out) {
    return quiet("select_messages_from", int(-1),
                 [&] { return messages_->select_scope_from(scope, first_id, limit, out); });
  }
  int delete_messages_through(const tag_message_scope& scope, uint32_t last_id) {
    return quiet("delete_messages_through", int(-1), [&] { return messages_->delete_scope_through(scope, last_id); });
  }
  int delete_messages(const std::vector<uint32_t>& ids) {
    return quiet("delete_messages", int(-1), [&] { return messages_->delete_messages(ids); });
  }
  int delete_files(const std::vector<uint32_t>& ids) {
    return quiet("delete_files", int(-1), [&] { return files_->delete_files(ids); });
  }
  int set_message_showed(uint32_t id, bool shown) {
    return quiet("set_message_showed", int(-1), [&] { return messages_->set_showed(id, shown); });
  }
  int set_message_recv_type(uint32_t id, uint32_t recvid, int32_t type) {
    return quiet("set_message_recv_type", int(-1), [&] { return messages_->set_recv_type(id, recvid, type); });
  }
  bool is_duplicate_message(uint32_t sendid, uint32_t recvid, const char* time, const char* message,
                            const char* customobj) {
    return quiet("is_duplicate_message", bool(false),
                 [&] { return messages_->is_duplicate(sendid, recvid, time, message, customobj); });
  }
  Tfun_sqlite3_db* db() const { return sqlite_->db; }

 private:
  // One call of the tables: the layer's refusal it throws ends here. Inside a step the step takes
  // the first one; outside, it is logged with `what`. The failure value is returned.
  template <typename R, typename F>
  R quiet(const char* what, R failed, F&& call) {
    R out = failed;
    quiet(what, [&] { out = call(); });
    return out;
  }
  void quiet(const char* what, const std::function<void()>& call);
  // Creates or completes one table; throws the layer's refusal (open_store and attach take it).
  bool attach_table(uint32_t part, const char* name);
  // A refusal of `what`: to the step running on this thread, else to the log.
  static void refused(const char* what, const Tsql_status& status);
  std::unique_ptr<Tfun_sqlite3_class> sqlite_;
  Tfun_sqlite_exte* exte_ = nullptr;
  Tfun_sqlite_files* files_ = nullptr;
  Tfun_sqlite_message* messages_ = nullptr;
  Tfun_sqlite_user* users_ = nullptr;
};

// The store of the signed-in user; null while none is open. Written on the user interface thread.
extern Tdbx_imdb* g_dbx_imdb;

// The file name of the store in the user's database folder.
inline constexpr const char* kStoreFileName = "msg.db";

}  // namespace kv
