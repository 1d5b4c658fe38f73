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
//                       korvu_db_start DIR) or a message is missing
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/store/imdb.h"
#include "framework/packet.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kRows = 100000;
constexpr int kTimedRows = 2000;
constexpr uint32_t kOwn = 1;
constexpr int kPeers = 200;

kv::tag_db_message row(int i) {
  kv::tag_db_message m;
  std::memset(&m, 0, sizeof m);
  uint32_t peer = 2 + static_cast<uint32_t>(i % kPeers);
  bool incoming = (i / kPeers) % 2 == 0;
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
double drain_1000_ms();
#endif

int main() {
  char tmpl[] = "/tmp/store_bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  std::string file = std::string(dir) + "/msg.db";
  double insert_per_s = 0, last15_ms = 0, dup_ms = 0, drain_ms = -1;
  {
    kv::Tdbx_imdb store;
    if (!store.open_utf8(file)) return 1;
    double t0 = now_ms();
    for (int i = 0; i < kTimedRows; ++i) {
      kv::tag_db_message m = row(i);
      if (store.insert(&m, kv::kPartMessages) != 1) return 1;
    }
    insert_per_s = kTimedRows / ((now_ms() - t0) / 1000.0);
    {
      kv::Tsql_transaction load(store.db());
      for (int i = kTimedRows; i < kRows; ++i) {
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
      store.select_last_party_messages(out, 2 + static_cast<uint32_t>(r % kPeers), 0, 15);
      seen += out.size();
    }
    last15_ms = (now_ms() - t0) / kReads;
    if (seen != kReads * 15u) std::fprintf(stderr, "last-15 reads returned %zu rows\n", seen);

    t0 = now_ms();
    int found = 0;
    for (int r = 0; r < kReads; ++r) {
      kv::tag_db_message m = row(kRows - 1 - r * 997);
      kv::Tfun_sqlite3_common::swap_quotes(m.message, true);
      found += store.is_duplicate_message(m.sendid, m.recvid, m.time, m.message, m.customobj) ? 1 : 0;
    }
    dup_ms = (now_ms() - t0) / kReads;
    if (found != kReads) std::fprintf(stderr, "duplicate checks found %d of %d\n", found, kReads);
  }
#ifdef STORE_BENCH_DRAIN
  drain_ms = drain_1000_ms();
#endif
  std::string cmd = std::string("rm -rf '") + dir + "'";
  (void)std::system(cmd.c_str());
  std::printf("store_bench rows=%d insert_per_s=%.0f last15_ms=%.3f duplicate_check_ms=%.3f drain_1000_ms=%.0f\n", kRows,
              insert_per_s, last15_ms, dup_ms, drain_ms);
  return 0;
}
