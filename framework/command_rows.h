// A server's command rows: one row per command it serves (its number, who may send it, its
// handler, what it does), written once as a table and looked up by number through one index. The
// kernel's dispatch table, the login server's and the cloud-disk server's rows all go through
// Tcommand_index; the login and cloud-disk servers write theirs as tag_command_row.
//
// Owner: each server keeps its table and index for the life of the process (a function-local
// static beside the table). Threads: the index is built once and then only read, so any thread
// may look up at once.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/log.h"

namespace kv {

// A packet whose number no row of the server names.
inline constexpr const char* kDropUnknownCommand = "not a command this server serves";

// One row of a server's table. `who` says who may send it, as the handler checks it (the rules
// that read the packet, the account or the address); `what` is the row's name in lines and docs.
template <class Handler>
struct tag_command_row {
  uint32_t command;
  Handler handler;
  const char* who;
  const char* what;
};

// The rows of a table by number: the one index of every table that maps a number to its handler
// (the servers' command rows here, the client's number rows in client/platform/number_rows.h). Key
// names the row's number field. A number given twice is a fault of the table, found when the index
// is built (at the server's start, or a window's first message): it is logged, with both rows'
// names where the rows have them, and the process stops, as no packet could know which row it meant.
template <class Row, auto Key = &Row::command>
class Tcommand_index {
 public:
  // table: the table's name in the line that reports a doubled number.
  explicit Tcommand_index(std::span<const Row> rows, const char* table = "a server's table") {
    index_.reserve(rows.size());
    for (const Row& row : rows) {
      auto [it, fresh] = index_.emplace(row.*Key, &row);
      if (fresh) continue;
      if constexpr (requires { row.what; }) {
        log_error("%s: command %u has two rows (%s; %s)", table, static_cast<unsigned>(row.*Key), it->second->what,
                  row.what);
      } else {
        log_error("%s: command %u has two rows", table, static_cast<unsigned>(row.*Key));
      }
      std::abort();
    }
  }
  // The row of the number; null for a number no row names.
  const Row* find(uint32_t number) const {
    auto it = index_.find(number);
    return it == index_.end() ? nullptr : it->second;
  }
  size_t size() const { return index_.size(); }

 private:
  std::unordered_map<uint32_t, const Row*> index_;
};

}  // namespace kv
