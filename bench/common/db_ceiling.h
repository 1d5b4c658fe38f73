// The database's own ceiling for the message road: rows per second stored in durable multi-row
// transactions from the kernel's pool, written the way the kernel's message writer writes a group
// (db_store_group: the messages, their recipient rows, the read-back, one commit), by `threads`
// threads at once for `seconds`, in tables of their own (prefix `prefix`) that are dropped after.
//
// Header-only; links kvkernel. Owner: a benchmark's main(); runs its own threads and joins them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/kernel/database.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/msgwriter.h"

namespace kvbench {

struct CeilingResult {
  double rows_per_s = 0;      // message and recipient rows stored per second
  double messages_per_s = 0;  // messages (one recipient each) stored per second
  uint64_t failures = 0;      // groups not stored
};

inline CeilingResult db_ceiling(kv::tag_db_settings s, const std::string& prefix, int threads, double seconds,
                                size_t group_size = kv::Tfun_msgwriter::kGroupMessages) {
  CeilingResult out;
  s.prefix = prefix;
  s.threads = static_cast<uint32_t>(threads + 1);
  kv::Tfun_database db;
  if (!db.open(s, false)) return out;
  std::atomic<uint64_t> rows{0}, messages{0}, failures{0};
  std::atomic<bool> stop{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // A typical chat message: a 120-byte inner packet to one recipient.
      std::vector<uint8_t> inner(120, 0x5a);
      uint32_t n = 0;
      while (!stop.load()) {
        std::vector<kv::tag_held_message> group(group_size);
        for (auto& m : group) {
          m.sender = 1000 + static_cast<uint32_t>(t);
          m.ref = 1;
          m.inner = inner;
          m.recipients = {2000 + (n++ % 1000)};
        }
        std::vector<std::vector<uint64_t>> iids;
        std::string why;
        if (kv::db_store_group(db, group, iids, why)) {
          rows += group.size() * 2;
          messages += group.size();
        } else {
          ++failures;
        }
      }
    });
  }
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.rows_per_s = double(rows.load()) / secs;
  out.messages_per_s = double(messages.load()) / secs;
  out.failures = failures.load();
  for (const char* const* name = kv::kTableNames; name != kv::kTableNames + 18; ++name)
    db.exec("drop table if exists `" + db.table_name(*name) + "`");
  return out;
}

}  // namespace kvbench
