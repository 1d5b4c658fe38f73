// web_bench: download speed from the installation's web service (in this process, checking the
// session token in a private MariaDB like the real one): a 200 MiB file fetched through the
// client's download queue, then by the curl program, best of three each; then 20 files of 10 MiB
// queued at once. Every file fetched is compared with the one served (corrupt: how many differed).
//
//   web_bench [--size-mib N (200)] [--parts P (20)] [--part-mib M (10)] [--runs R (3)]
// Last line: "web_bench size_mib=200 queue_mb_per_s=A curl_cli_mb_per_s=B parallel_mb_per_s=C
// corrupt=0" (MB = 2^20 bytes).
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "client/platform/messages.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/http_download.h"
#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "server/kernel/database.h"
#include "server/websvc/websvc.h"

namespace {

// Sizes are kept in MiB and turned into bytes by a shift of 20: 200 << 20 is 209715200. With the
// defaults the parts add up to the same 200 MiB as the big file, so the served files take 400 MiB
// and a parallel round up to 200 MiB more.
size_t g_big_mib = 200;
int g_parallel = 20;
size_t g_part_mib = 10;
int g_runs = 3;
// The same text goes into the session row and into each download address, without escaping in
// either place, so it must hold no quote, ampersand or space.
const char* const kToken = "0b9d6a52-7f1e-4c3a-9d2b-5e8f0a1c2d3e";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counts the end reports of the queue's downloads.
class Ends : public kv::TMsgWindow {
 public:
  int done = 0, failed = 0;
  // Collected here and handed back to the queue by fetch after its wait, not removed while their
  // own report is being handled.
  std::vector<kv::Thttp_download*> tasks;

 protected:
  void WndProc(kv::TMessage& m) override {
    if (m.Msg != kv::KVM_DOWNLOAD_DONE && m.Msg != kv::KVM_DOWNLOAD_FAILED) return;
    (m.Msg == kv::KVM_DOWNLOAD_DONE ? done : failed)++;
    tasks.push_back(reinterpret_cast<kv::Thttp_download*>(m.LParam));
  }
};

// One pseudo-random MiB, repeated until the size is reached. The length is rounded up to whole
// blocks: callers pass multiples of 1 MiB, while 1.5 MiB would give a 2 MiB file. Different seeds
// give the files different bytes, so a part saved under another part's name is noticed.
bool write_pattern(const std::string& path, size_t bytes, unsigned seed) {
  std::string block(1 << 20, '\0');
  std::mt19937 rng(seed);
  for (char& c : block) c = static_cast<char>(rng());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (size_t done = 0; done < bytes && ok; done += block.size()) ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  // fclose comes first so that the file is closed even after a failed write; its result counts
  // because buffered bytes may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

// Whether two files hold the same bytes.
bool same_file(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  // A file that cannot be opened makes the answer false, so a missing download counts as
  // different.
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const size_t n = std::fread(x.data(), 1, x.size(), fa);
    const size_t m = std::fread(y.data(), 1, y.size(), fb);
    // The lengths are compared before the bytes, so memcmp sees only what both reads filled. When
    // one file is a single byte longer, the last round reads 0 against 1 and ends with false.
    same = n == m && std::memcmp(x.data(), y.data(), n) == 0;
    if (n == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// Gives -1 for a file that cannot be opened, which matches no expected size, since those are at
// least 1 MiB.
long long size_of(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  long long n = std::ftell(f);
  std::fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    // An option without a value, or with one that is not a number, becomes 0; every range below
    // starts at 1, so it ends at the usage text.
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--size-mib" && v >= 1 && v <= 4096) {
      g_big_mib = static_cast<size_t>(v);
    } else if (a == "--parts" && v >= 1 && v <= 200) {
      g_parallel = v;
    } else if (a == "--part-mib" && v >= 1 && v <= 1024) {
      g_part_mib = static_cast<size_t>(v);
    } else if (a == "--runs" && v >= 1 && v <= 100) {
      g_runs = v;
    } else {
      std::fprintf(stderr, "usage: web_bench [--size-mib N] [--parts P] [--part-mib M] [--runs R]\n");
      return 2;
    }
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // fetch runs this object's event loop to receive the end reports, so it must exist before the
  // first download is queued.
  QCoreApplication app(argc, argv);

  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("web_bench", "/tmp/kvwebbench-db-XXXXXX", bdb)) return 1;
  std::random_device rd;
  // A random suffix keeps runs that share a database server out of each other's tables; the
  // database is dropped at the end under this same name.
  const std::string name = "kvwebbench_" + std::to_string(rd());
  MYSQL* admin = mysql_init(nullptr);
  // The steps stop at the first failure, so mysql_error tells of that one. Selecting the new
  // database lets the table creation and the INSERT below go without naming it.
  if (!mysql_real_connect(admin, bdb.host.c_str(), bdb.user.c_str(), bdb.pass.c_str(), nullptr, std::atoi(bdb.port.c_str()),
                          nullptr, 0) ||
      mysql_query(admin, ("CREATE DATABASE `" + name + "`").c_str()) != 0 ||
      mysql_select_db(admin, name.c_str()) != 0) {
    std::fprintf(stderr, "web_bench: %s\n", mysql_error(admin));
    return 1;
  }
  kv::Tfun_database::db_create_tables(admin, "im_");
  // The row must agree with the rest of the run: the im_ prefix with the settings file, uid 1 and
  // the token with the query of url_of, and the address with the loopback connection.
  if (mysql_query(admin, (std::string("INSERT INTO im_imustate (uid,ustate,uguid,uip) VALUES (1,1,'") + kToken +
                          "','127.0.0.1')").c_str()) != 0) {
    std::fprintf(stderr, "web_bench: %s\n", mysql_error(admin));
    return 1;
  }

  // The files live in memory where there is a memory file system, so that the disk's write-back
  // does not set the pace: the figures are the HTTP road's.
  std::string tmpl = kv::dir_exists("/dev/shm") ? "/dev/shm/kvwebbench-XXXXXX" : "/tmp/kvwebbench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl.c_str();
  // However the run ends, its files go (in memory they would hold the memory until a restart).
  const int root_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(root));
  kv::make_dirs(root + "/config");
  kv::make_dirs(root + "/data/transfer");
  kv::make_dirs(root + "/out");
  // The starting number lies between 22000 and 41999 and depends on the process id, so that runs
  // side by side tend to start apart: process 31234 gives 22000 + 11234 = 33234.
  const int base = kv::find_free_port(false, 22000 + static_cast<int>(getpid() % 20000), "");
  // Written before the service starts, because start is handed only the folder and the options,
  // and the options set here carry just the bind address.
  if (!kv::write_file_atomic(root + "/config/svrconfig.ini",
                             "[base]\nwebport=" + std::to_string(base) + "\nthreads=8\n[db]\nhost=" + bdb.host +
                                 "\nport=" + bdb.port + "\nuser=" + bdb.user + "\npswd=" + bdb.pass + "\ndb=" + name +
                                 "\nprefix=im_\ncharset=utf8\n")) {
    std::fprintf(stderr, "web_bench: the settings could not be written in %s\n", root.c_str());
    return 1;
  }
  bool files = write_pattern(root + "/data/transfer/big.bin", g_big_mib << 20, 1);
  for (int i = 0; i < g_parallel; ++i)
    files = files && write_pattern(root + "/data/transfer/part" + std::to_string(i), g_part_mib << 20, 2 + i);
  if (!files) {
    std::fprintf(stderr, "web_bench: the files could not be written in %s\n", root.c_str());
    return 1;
  }

  kv::websvc::Tsvr_main web;
  kv::websvc::tag_websvc_options options;
  options.bind_address = "127.0.0.1";
  if (!web.start(root, std::move(options))) return 1;
  // Asks the service for its port at each call, so it may be used only after start. Names are not
  // escaped; those used here are letters, digits and dots.
  auto url_of = [&](const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(web.port()) + "/data/fun_data_download.php?userid=1&userpw=" + kToken +
           "&filename=transfer/" + name;
  };

  const std::string exe_dir = kv::dir_name(kv::module_path());
  kv::Tdll_kvweb binding;
  if (!binding.load(kv::library_path(kv::dir_name(exe_dir), "kvweb"))) {
    std::fprintf(stderr, "web_bench: cannot bind %s: %s\n", binding.library_path().c_str(),
                 binding.library.error().c_str());
    return 1;
  }
  kv::Thttp_download_queue queue(&binding);

  // Queues the files and waits for every end report; seconds, or -1 when one failed.
  auto fetch = [&](const std::vector<std::string>& names) {
    // The window must outlive its downloads: the function returns only after each queued name has
    // reported, done or failed.
    Ends ends;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < names.size(); ++i) {
      queue.add(kv::utf8_to_utf16(url_of(names[i])), kv::utf8_to_utf16(root + "/out/" + names[i]), nullptr, ends.Handle(),
                false);
    }
    while (ends.done + ends.failed < static_cast<int>(names.size())) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // Taken before the finished tasks are removed, so their cleanup is not in the figure.
    double s = seconds_since(t0);
    for (kv::Thttp_download* t : ends.tasks) queue.remove(t);
    return ends.failed == 0 ? s : -1.0;
  };

  double queue_best = 0, curl_best = 0, parallel_best = 0;
  bool ok = true;
  int corrupt = 0;
  // Compared once the time is taken: the figures are the download's alone.
  auto check = [&](const std::string& got, const std::string& served) {
    if (!same_file(root + "/out/" + got, root + "/data/transfer/" + served)) {
      std::fprintf(stderr, "web_bench: %s came with other bytes\n", got.c_str());
      ++corrupt;
    }
  };
  for (int run = 0; run < g_runs && ok; ++run) {
    double s = fetch({"big.bin"});
    // The -1 of a failed fetch is caught by s > 0, before it could be used as a divisor.
    ok = s > 0 && size_of(root + "/out/big.bin") == static_cast<long long>(g_big_mib << 20);
    // The best run is the highest rate: 200 MiB in 0.25 s gives 800.
    if (ok) queue_best = std::max(queue_best, g_big_mib / s);
    if (ok) check("big.bin", "big.bin");
    ::unlink((root + "/out/big.bin").c_str());

    auto t0 = std::chrono::steady_clock::now();
    // Starts as a failure, so a curl run that sets no exit code is not taken for a success.
    int code = -1;
    kv::run_program({"curl", "-s", "-f", "-o", root + "/out/curl.bin", url_of("big.bin")}, nullptr, "", 120000, code);
    // Includes starting the curl process, which the queue's figure has no counterpart for.
    s = seconds_since(t0);
    // Keeps an earlier failure of the queue in this round, so curl's success cannot hide it.
    ok = ok && code == 0 && size_of(root + "/out/curl.bin") == static_cast<long long>(g_big_mib << 20);
    if (ok) curl_best = std::max(curl_best, g_big_mib / s);
    if (ok) check("curl.bin", "big.bin");
    ::unlink((root + "/out/curl.bin").c_str());
  }
  std::vector<std::string> parts;
  for (int i = 0; i < g_parallel; ++i) parts.push_back("part" + std::to_string(i));
  for (int run = 0; run < g_runs && ok; ++run) {
    double s = fetch(parts);
    for (const std::string& p : parts) {
      ok = ok && size_of(root + "/out/" + p) == static_cast<long long>(g_part_mib << 20);
      // Differing bytes raise corrupt but leave ok alone: the rounds go on and the result line is
      // still printed, with exit code 1. A file fetched in several rounds can count more than
      // once.
      if (ok) check(p, p);
      ::unlink((root + "/out/" + p).c_str());
    }
    if (ok) parallel_best = std::max(parallel_best, g_parallel * g_part_mib / s);
  }

  // Downloads go first, then the service, and only then the database it checks tokens in; the
  // admin connection closes before the database server is released.
  queue.clear();
  web.stop();
  mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
  mysql_close(admin);
  kvbench::close_bench_database(bdb);
  std::system(("rm -rf " + kvbench::shell_quote(root)).c_str());
  // Forgotten only after the folder is removed, so the clean-up at exit covers the run until then.
  kvbench::at_end_forget(root_at_end);
  if (!ok) {
    std::fprintf(stderr, "web_bench: a download failed or came out at the wrong size\n");
    return 1;
  }
  std::printf("web_bench size_mib=%zu queue_mb_per_s=%.1f curl_cli_mb_per_s=%.1f parallel_mb_per_s=%.1f corrupt=%d\n",
              g_big_mib, queue_best, curl_best, parallel_best, corrupt);
  return corrupt == 0 ? 0 : 1;
}
