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

// The rows of a table by number. A number given twice is a fault of the table, found when the
// server starts: it is logged and the process stops, as no packet could know which row it meant.
template <class Row>
class Tcommand_index {
 public:
  explicit Tcommand_index(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      if (!index_.emplace(row.command, &row).second) {
        log_error("command %u has two rows in one table", static_cast<unsigned>(row.command));
        std::abort();
      }
    }
  }
  // The row of the command; null for a number no row names.
  const Row* find(uint32_t command) const {
    auto it = index_.find(command);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<uint32_t, const Row*> index_;
};

}  // namespace kv
