// store_bench: the per-user message store at 100,000 rows.
//   insert_per_s        live messages per second stored one by one as the connection thread stores
//                       them (each its own transaction in the store's write-ahead log), measured
//                       over the first rows; the rest are loaded in one transaction to reach the
//                       row count quickly
//   last15_ms           the chat window's read of the last 15 messages of one conversation (mean)
//   duplicate_check_ms  the stored-message worker's duplicate test of one delivery (mean)
//   drain_1000_ms       draining 1,000 stored messages after attaching, end to end on loopback
//                       against the kernel and a private database, until the last one is handed to
//                       the window; every one is then committed (read back through a connection of
//                       its own). -1 when no database is configured (source scripts/db;
//                       korvu_db_start DIR) or the drain failed
//   read_missing        rows the last-15 reads did not return (0 when every read got its 15)
//   duplicates_unfound  stored messages the duplicate test did not find (0)
//   drain               ok, failed (a message missing, not committed, or the road not up) or
//                       skipped (no database)
// --small: 1,000 rows (200 of them timed) with 20 peers and a drain of 100 messages (its time in drain_1000_ms);
// a check that it works, not a measurement. A store that cannot be written ends the run with 1 and
// no result line.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/common/bench_reaper.h"
#include "client/store/imdb.h"
#include "framework/packet.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int g_rows = 100000;
int g_timed_rows = 2000;
constexpr uint32_t kOwn = 1;
int g_peers = 200;

kv::tag_db_message row(int i) {
  kv::tag_db_message m;
  std::memset(&m, 0, sizeof m);
  uint32_t peer = 2 + static_cast<uint32_t>(i % g_peers);
  bool incoming = (i / g_peers) % 2 == 0;
  m.sendid = incoming ? peer : kOwn;
  m.recvid = incoming ? kOwn : peer;
  m.showed = 1;
  char time[32];
  std::snprintf(time, sizeof time, "2024-%02d-%02d %02d:%02d:%02d", 1 + (i / 2592000) % 12, 1 + (i / 86400) % 28,
                (i / 3600) % 24, (i / 60) % 60, i % 60);
  kv::set_fixed_text(m.time, sizeof m.time, time);
  std::string text = "\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91^-17^0^134^0^0^0^0^|message number " +
                     std::to_string(i) + " with a short text, it's typical";
  kv::set_fixed_text(m.message, sizeof m.message, text);
  return m;
}

}  // namespace

#ifdef STORE_BENCH_DRAIN
// Drains `messages` stored messages; its milliseconds, -1 when it failed or had no database
// (`state`: "ok", "failed" or "skipped").
double drain_ms(int messages, std::string& state);
#endif

int main(int argc, char** argv) {
  int drain_messages = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      g_rows = 1000;
      g_timed_rows = 200;
      g_peers = 20;
      drain_messages = 100;
    } else {
      std::fprintf(stderr, "usage: store_bench [--small]\n");
      return 2;
    }
  }
  (void)drain_messages;
  char tmpl[] = "/tmp/store_bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  kvbench::AtEndScope dir_at_end(kvbench::at_end_run("rm -rf " + kvbench::shell_quote(dir)));
  std::string file = std::string(dir) + "/msg.db";
  double insert_per_s = 0, last15_ms = 0, dup_ms = 0, drained_ms = -1;
  size_t read_missing = 0;
  int duplicates_unfound = 0;
  std::string drain = "skipped";
  {
    kv::Tdbx_imdb store;
    if (!store.open_utf8(file)) return 1;
    double t0 = now_ms();
    for (int i = 0; i < g_timed_rows; ++i) {
      kv::tag_db_message m = row(i);
      if (store.insert(&m, kv::kPartMessages) != 1) return 1;
    }
    insert_per_s = g_timed_rows / ((now_ms() - t0) / 1000.0);
    {
      kv::Tsql_transaction load(store.db());
      for (int i = g_timed_rows; i < g_rows; ++i) {
        kv::tag_db_message m = row(i);
        if (store.insert(&m, kv::kPartMessages) != 1) return 1;
      }
      if (!load.commit()) return 1;
    }

    constexpr int kReads = 50;
    t0 = now_ms();
    size_t seen = 0;
    for (int r = 0; r < kReads; ++r) {
      kv::Tdb_message_list out;
      store.select_last_party_messages(out, 2 + static_cast<uint32_t>(r % g_peers), 0, 15);
      seen += out.size();
    }
    last15_ms = (now_ms() - t0) / kReads;
    if (seen != kReads * 15u) std::fprintf(stderr, "last-15 reads returned %zu rows\n", seen);
    read_missing = seen < kReads * 15u ? kReads * 15u - seen : 0;

    // Rows spread over the store (every 997th from the last in the measuring run).
    const int duplicate_stride = std::min(997, (g_rows - 1) / kReads);
    t0 = now_ms();
    int found = 0;
    for (int r = 0; r < kReads; ++r) {
      kv::tag_db_message m = row(g_rows - 1 - r * duplicate_stride);
      kv::Tfun_sqlite3_common::swap_quotes(m.message, true);
      found += store.is_duplicate_message(m.sendid, m.recvid, m.time, m.message, m.customobj) ? 1 : 0;
    }
    dup_ms = (now_ms() - t0) / kReads;
    if (found != kReads) std::fprintf(stderr, "duplicate checks found %d of %d\n", found, kReads);
    duplicates_unfound = kReads - found;
  }
#ifdef STORE_BENCH_DRAIN
  drained_ms = drain_ms(drain_messages, drain);
#endif
  (void)std::system(("rm -rf " + kvbench::shell_quote(dir)).c_str());
  std::printf(
      "store_bench rows=%d insert_per_s=%.0f last15_ms=%.3f duplicate_check_ms=%.3f drain_1000_ms=%.0f "
      "read_missing=%zu duplicates_unfound=%d drain=%s\n",
      g_rows, insert_per_s, last15_ms, dup_ms, drained_ms, read_missing, duplicates_unfound, drain.c_str());
  return 0;
}
