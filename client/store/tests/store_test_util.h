// Helpers of the store tests: a temporary folder of the test's own and raw reads of a database
// file beside the store's connection. One thread.
#pragma once
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/store/imdb.h"
#include "framework/packet.h"
#include "testkit/temp_dir.h"

namespace storetest {

using TempDir = kvtest::TempDir;

// Rows of one column of a query on a separate raw connection ("<null>" for NULL).
inline std::vector<std::string> raw_column(const std::string& db_file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline kv::tag_db_message make_message(uint32_t from, uint32_t to, const std::string& time, const std::string& text,
                                       int32_t type = 0, int32_t showed = 0, const std::string& obj = "") {
  kv::tag_db_message m;
  std::memset(&m, 0, sizeof m);
  m.sendid = from;
  m.recvid = to;
  m.type = type;
  m.showed = showed;
  if (type == 1) m.sendcid = to;
  kv::set_fixed_text(m.time, sizeof m.time, time);
  kv::set_fixed_text(m.customobj, sizeof m.customobj, obj);
  kv::set_fixed_text(m.message, sizeof m.message, text);
  return m;
}

}  // namespace storetest
