// Statements and round trips per second through the kernel's connection pool: 8 threads each
// insert a small row and delete it again, on a private MariaDB (KORVU_DB_* when set, else one
// started here through scripts/db). An insert whose row id the kernel needs is two round trips
// (the statement, then the id), the delete one: three round trips per row, two statements.
// --small: 100 rows a thread. Every statement must succeed and every row be gone at the end. Last
// line: "kernel_pool_bench round_trips_per_s=X statements_per_s=Y failures=F rows_left=R" (F:
// statements that failed; R: rows the deletes left).
//
// With --ceiling [--seconds S (5)] [--threads T (4)] [--group G (the writer's largest group)]: the database's own
// ceiling for the message road instead, rows per second stored in durable multi-row transactions written as the
// kernel's message writer writes a group (bench/common/db_ceiling.h). Last line: "kernel_pool_bench mode=ceiling
// threads=T db_rows_per_s=C msgs_per_s=M failures=F".
#include <mysql.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "bench/common/db_ceiling.h"
#include "server/kernel/database.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRowsPerThread = 2500;  // each row: one insert and one delete (--small: 100)
constexpr int kStatementsPerRow = 2;
constexpr int kRoundTripsPerRow = 3;  // the insert, its row id, the delete

}  // namespace

int main(int argc, char** argv) {
  bool ceiling = false;
  double ceiling_seconds = 5;
  int ceiling_threads = 4;
  size_t ceiling_group = kv::Tfun_msgwriter::kGroupMessages;
  int rows_per_thread = kRowsPerThread;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--small") rows_per_thread = 100;
    if (a == "--ceiling") ceiling = true;
    if (a == "--seconds" && i + 1 < argc) ceiling_seconds = std::atof(argv[++i]);
    if (a == "--threads" && i + 1 < argc) ceiling_threads = std::atoi(argv[++i]);
    if (a == "--group" && i + 1 < argc) ceiling_group = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
  }
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("kernel_pool_bench", "/tmp/kvpoolbench-XXXXXX", bdb)) return 1;
  const std::string &host = bdb.host, &port = bdb.port, &user = bdb.user, &pass = bdb.pass;

  std::random_device rd;
  std::string name = "kvbench_" + std::to_string(rd());
  MYSQL* admin = mysql_init(nullptr);
  if (!mysql_real_connect(admin, host.c_str(), user.c_str(), pass.c_str(), nullptr, std::atoi(port.c_str()), nullptr,
                          0) ||
      mysql_query(admin, ("CREATE DATABASE `" + name + "`").c_str()) != 0) {
    std::fprintf(stderr, "kernel_pool_bench: %s\n", mysql_error(admin));
    mysql_close(admin);
    kvbench::close_bench_database(bdb);
    return 1;
  }

  if (ceiling) {
    kv::tag_db_settings s;
    s.host = host;
    s.port = static_cast<uint32_t>(std::atoi(port.c_str()));
    s.user = user;
    s.password = pass;
    s.database = name;
    s.charset = "utf8";
    kvbench::CeilingResult r = kvbench::db_ceiling(s, "c_", ceiling_threads, ceiling_seconds, ceiling_group);
    mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
    mysql_close(admin);
    kvbench::close_bench_database(bdb);
    std::printf(
        "kernel_pool_bench mode=ceiling threads=%d group=%zu db_rows_per_s=%.0f msgs_per_s=%.0f failures=%llu\n",
        ceiling_threads, ceiling_group, r.rows_per_s, r.messages_per_s, (unsigned long long)r.failures);
    return r.rows_per_s > 0 ? 0 : 1;
  }
  double per_s = 0;
  long failed = 0;
  std::string rows_left = "?";
  {
    kv::Tfun_database db;
    kv::tag_db_settings s;
    s.host = host;
    s.port = static_cast<uint32_t>(std::atoi(port.c_str()));
    s.user = user;
    s.password = pass;
    s.database = name;
    s.charset = "utf8";
    s.threads = 10;
    if (!db.open(s)) {
      std::fprintf(stderr, "kernel_pool_bench: the database could not be opened\n");
      mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
      mysql_close(admin);
      kvbench::close_bench_database(bdb);
      return 1;
    }
    std::string table = db.table_name("imremark");
    std::atomic<long> rows{0}, failures{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < rows_per_thread; ++i) {
          uint64_t id = db.insert_id([&](MYSQL* h) {
            return "insert into " + table + "(ouid,uid,`remark`,dtime) VALUES('" + std::to_string(t) + "','" +
                   std::to_string(i) + "','" + kv::mysql_escape(h, "bench 'row'") + "','2024-01-01 00:00:00');";
          });
          if (id == 0) ++failures;
          if (!db.exec("delete from " + table + " where rid = '" + std::to_string(id) + "';")) ++failures;
          ++rows;
        }
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    per_s = rows.load() / secs;
    std::printf("threads=%d rows=%ld statements=%ld round_trips=%ld failures=%ld seconds=%.3f\n", kThreads, rows.load(),
                rows.load() * kStatementsPerRow, rows.load() * kRoundTripsPerRow, failures.load(), secs);
    failed = failures.load();
    std::vector<kv::tag_sql_row> left;
    if (db.query_rows([&](MYSQL*) { return "select count(*) from " + table; }, left) && !left.empty() && left[0][0])
      rows_left = *left[0][0];
  }
  mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
  mysql_close(admin);
  kvbench::close_bench_database(bdb);
  std::printf("kernel_pool_bench round_trips_per_s=%.0f statements_per_s=%.0f failures=%ld rows_left=%s\n",
              per_s * kRoundTripsPerRow, per_s * kStatementsPerRow, failed, rows_left.c_str());
  return 0;
}
