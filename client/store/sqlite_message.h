// Tfun_sqlite_message: the local message table "immsg", one row per chat message, notice and
// automatic reply that the client sends, receives or shows.
//
// A message the kernel delivers twice (live and again from its keeping, or twice from its keeping)
// is stored once: every delivery goes through insert_delivered, which looks for it among the rows
// first, by the kernel's message id where that is known and by what the message holds otherwise.
// The kernel id of each row stored so is kept in the file beside the table ("<table>_kernel": row
// id -> kernel id, written in the row's own transaction and deleted with the row), so that a store
// opened again still tells a copy from another message of the same words and second.
//
// Ownership: created and attached by the per-user store (Tdbx_imdb), which owns it; the
// connection is the store's and is not owned here. Threads: the user interface thread, the
// session's connection thread and the stored-message worker call it side by side. Thread-safe:
// every statement runs under the connection's lock, and an insert reads its row id under the
// same lock. Queries throw
// Tfun_sqlite3_exception when the engine refuses them.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/store/db_message.h"
#include "client/store/sqlite3_db.h"

namespace kv {

using Tdb_message_list = std::vector<std::unique_ptr<tag_db_message>>;

// The rows one history view reads: a one-to-one conversation (the type, the party on either
// side), the rows of a type addressed to one receiver (a club), or every row of a type.
struct tag_message_scope {
  enum Kind { kParty, kTo, kType };
  Kind kind = kParty;
  uint32_t id = 0;  // the party or the receiver; unused for kType
  int32_t type = 0;
};

class Tfun_sqlite_message {
 public:
  explicit Tfun_sqlite_message(Tfun_sqlite3_db* db) : db_(db) {}

  // The create statement for a table name (the name is the program's own constant).
  static std::string create_statement(const std::string& name);

  // True when the table was created now; false when it existed, the name is not a plain name or
  // the statement failed. The name is kept either way.
  bool create_table(const char* name);
  const std::string& name() const { return name_; }

  // Puts the record's text into its stored form (in place), inserts it and sets id to the new
  // row id. Rows changed (1), or -1 on failure, in which case id becomes 0.
  int insert(tag_db_message& rec);
  // A delivered message, stored unless it is stored already: 1 when stored (id set to the new
  // row), 0 when it is stored already (id 0, nothing written), -1 on failure (id 0). Stored
  // already: a row stored with the same kernel message id, or a row with the same sender,
  // receiver, time, text (in stored form) and package name that was not stored for another kernel
  // id: two ids are two messages (the same words sent twice in one second), live or from the
  // kernel's keeping alike. Without an id (kernel_id 0, told live while the kernel's database was
  // away) such a row holds it. Puts the text into its stored form in place.
  int insert_delivered(tag_db_message& rec, uint32_t kernel_id);
  void delete_message(uint32_t id);
  int set_showed(uint32_t id, bool shown);
  int set_recv_type(uint32_t id, uint32_t recvid, int32_t type);

  // The list operations append one record per row and give the number of rows found.
  int select_by_type(int32_t type, Tdb_message_list& out);
  int select_by_type_recvid(Tdb_message_list& out, uint32_t recvid, int32_t type);
  int select_of_party(Tdb_message_list& out, uint32_t party, int32_t type);
  // Appends only the last `count` rows of the party (in row order) and gives the number found.
  int select_last_of_party(Tdb_message_list& out, uint32_t party, int32_t type, int32_t count);
  // type -1: every kind.
  int select_by_showed(Tdb_message_list& out, int32_t type, bool shown);
  // Read the first row found into rec and give the number found (0: rec unchanged).
  int select_by_party_showed(tag_db_message& rec, bool by_sender);
  int select_unshown_by_party(tag_db_message& rec, bool by_sender, int32_t other_type);
  // The next unread message for the dispatcher (see the store's users).
  bool select_unshown(tag_db_message& rec);
  // Whether a delivered message is already stored; message is compared in its stored form.
  bool is_duplicate(uint32_t sendid, uint32_t recvid, const char* time, const char* message, const char* customobj);

  // ---- history pages: counted, then read a page at a time in id order -------------------------
  int count_scope(const tag_message_scope& scope);
  // The id `skip` rows on from from_id in id order: forward, of the rows from from_id on; backward,
  // of the rows before from_id counted down (from_id above every id: from the last row). 0 when
  // there is no such row. Reads only the ids it steps over.
  uint32_t scope_id_at(const tag_message_scope& scope, int64_t from_id, bool forward, int skip);
  // Appends up to limit rows of the scope from first_id on (in id order); the number appended.
  int select_scope_from(const tag_message_scope& scope, uint32_t first_id, int limit, Tdb_message_list& out);
  // Deletes the scope's rows up to last_id in one statement (all or none); rows deleted or -1.
  int delete_scope_through(const tag_message_scope& scope, uint32_t last_id);
  // Deletes the listed rows, all or none; rows deleted or -1.
  int delete_messages(const std::vector<uint32_t>& ids) { return db_->delete_ids(name_, ids); }

  // Reads the current row of a "select *" result into rec (quotes put back).
  static void read_row(const Tfun_sqlite3_table& t, tag_db_message& rec);

 private:
  std::string sql(const char* pattern) const;
  std::string scope_sql(const char* head, const tag_message_scope& scope, const char* tail) const;
  std::string scope_ids_sql(const tag_message_scope& scope, const char* range) const;
  int fill(Tfun_sqlite3_table& t, Tdb_message_list& out, int first);
  // Whether a row holds the message (its text in stored form already); a row stored without a
  // kernel id that holds it is given this one.
  bool holds_delivered(const tag_db_message& rec, uint32_t kernel_id);
  // Notes the kernel id of a row; false when the engine refused.
  bool link_kernel_id(uint32_t row, uint32_t kernel_id);
  Tfun_sqlite3_db* db_;
  std::string name_;
  std::string kernel_table_;  // name_ + "_kernel"
};

}  // namespace kv
