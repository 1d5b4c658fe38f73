// Statement helpers of the message, session and profile handlers that need more of a statement
// than Tfun_database gives: the number of rows a statement changed (so that a delete or an update
// that found nothing is told apart from one that did its work) and the key of an inserted row in
// one round trip. Both take a pooled connection through the database context (bounded wait) and
// give it back before returning.
//
// Free functions; thread-safe as the pool is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "server/kernel/database.h"

typedef struct st_mysql_stmt MYSQL_STMT;

namespace kv {

// Rows changed by the statement; -1 when no connection came free or the statement failed.
int64_t db_exec_count(Tfun_database& db, const Tfun_database::Tbuilder& build);

// The key the insert gave its row (on the same connection); 0 when it failed.
uint64_t db_insert_row(Tfun_database& db, const Tfun_database::Tbuilder& build);

// A hexadecimal literal (X'..') of the bytes: binary values go into statements in this form, which
// stores them unchanged whatever the connection's character set.
std::string sql_hex(const void* data, size_t length);
// The same literal appended to `out` (a statement being built).
void append_sql_hex(std::string& out, const void* data, size_t length);

// A prepared statement on a leased connection: the values go to the server as bound parameters,
// never inside the statement's text, so the text of a group insert is the same for any content.
// Values are bound in the order of the statement's '?' marks. Owned by the routine that runs it
// (on its stack), one thread; closed when destroyed.
class Tmysql_statement {
 public:
  explicit Tmysql_statement(MYSQL* handle);
  ~Tmysql_statement();
  Tmysql_statement(const Tmysql_statement&) = delete;
  Tmysql_statement& operator=(const Tmysql_statement&) = delete;

  bool prepare(const std::string& sql);
  void bind(uint64_t value);
  // The bytes must stay where they are until execute() has returned.
  void bind(const uint8_t* data, size_t length);
  bool execute();
  uint64_t affected_rows() const;
  // The key given to the first row of the last insert.
  uint64_t insert_id() const;
  // After execute() of a query whose columns are all unsigned integers: its rows, a NULL column
  // read as 0. False when the rows could not be read.
  bool fetch(size_t columns, std::vector<std::vector<uint64_t>>& rows);
  // The server's error text of the last step that failed.
  std::string error() const;

 private:
  MYSQL* handle_;
  MYSQL_STMT* stmt_ = nullptr;
  std::deque<uint64_t> numbers_;  // stable addresses for the bound values
  std::deque<unsigned long> lengths_;
  struct tag_param {
    bool blob;
    const void* data;
    unsigned long* length;
  };
  std::vector<tag_param> params_;
};

// A transaction on a leased connection: the client library's reconnect is off while it runs (a
// reconnect inside it would run the later statements outside the transaction), and anything not
// committed is rolled back when it ends. Owned by the routine that runs it (on its stack), one thread.
class Tmysql_transaction {
 public:
  explicit Tmysql_transaction(MYSQL* handle);
  ~Tmysql_transaction();
  Tmysql_transaction(const Tmysql_transaction&) = delete;
  Tmysql_transaction& operator=(const Tmysql_transaction&) = delete;
  bool began() const { return began_; }
  bool commit();

 private:
  void set_reconnect(bool on);
  MYSQL* handle_;
  bool began_ = false;
  bool committed_ = false;
};

// Decimal text of an unsigned value, quoted for a statement: '123'.
inline std::string sql_num(uint64_t v) { return "'" + std::to_string(v) + "'"; }

}  // namespace kv
