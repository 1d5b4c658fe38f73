// One-to-one messages through the kernel: a kernel in this process on a private MariaDB
// (KORVU_DB_* when set, else one started here through scripts/db), 1,000 attached clients in 8
// client processes, each client paired with an online partner of its own process; every process
// keeps a bounded number of messages in flight, and each recipient acknowledges with 1003 at once.
// Latency is the time from a send to its arrival at the recipient (monotonic clock, shared by the
// processes of one machine). Lost: sent and never received; duplicated: received more than once.
//
// Before the clients run, in the same run: the pool's statements per second with the method of
// kernel_pool_bench (8 threads, an insert and a delete each), and the database time of one
// message: the kernel's own store and acknowledgement routines run directly by 8 threads.
//
// --small: 40 clients for 2 s, 100 rows and messages a thread in the database phases (a check that
// it works, not a measurement). --clients N (a multiple of 8) and --seconds S change the size;
// --nofile L runs the kernel (and the client processes) with L as both descriptor limits, as a
// host started under that hard limit: every client connects from 127.0.0.1, so N above a
// sixteenth of L shows that sessions attached from one address are bounded by the users, not by
// the address's share of the descriptors.
//
// Last line: "kernel_msg_bench clients=N attached=A nofile=F msgs_per_s=X p50_ms=A p99_ms=B lost=L
// duplicated=D pool_statements_per_s=S db_ms_per_msg=M errors=E" (A: sessions online once every
// client attached; F: the kernel's descriptor limit after its start; E: sends refused and
// connections closed under the clients). A run that could not measure (no database, no kernel, a client process that
// could not attach or did not report) ends with 1 and no such line.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/session_packets.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/worker.h"

namespace {

constexpr int kProcesses = 8;

// The run's size (--small shrinks it).
struct Size {
  int clients = 1000;
  int seconds = 30;
  int pool_rows = 2500;    // per thread, in the pool phase
  int db_messages = 2000;  // per thread, in the database-time phase
};
Size g_size;
constexpr int kInFlightPerProcess = 4;
constexpr uint32_t kFirstUid = 10;
const char* const kTyped = "bench";

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_packet(int fd, uint32_t command, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.begin(), body.end(), p.begin() + 12);
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole packet with a bounded wait (blocking socket).
bool read_packet(int fd, std::vector<uint8_t>& out, int timeout_ms) {
  out.clear();
  uint8_t head[12];
  size_t got = 0;
  auto take = [&](uint8_t* dst, size_t n) {
    size_t have = 0;
    while (have < n) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::recv(fd, dst + have, n - have, 0);
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    return true;
  };
  if (!take(head, 12)) return false;
  (void)got;
  uint32_t length = kv::load_u32(head);
  if (length < 12 || length > 65536) return false;
  out.assign(head, head + 12);
  out.resize(length);
  return take(out.data() + 12, length - 12);
}

struct Body {
  std::vector<uint8_t> b;
  Body& u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Body& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Body& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  Body& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
};

// What a client process reports.
struct tag_report {
  uint64_t sent = 0, received = 0, duplicated = 0, failed = 0;
  uint32_t latencies = 0;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A client process: attaches its clients, waits for the start, sends for kSeconds, drains.
int run_clients(int control_in, int report_out, uint32_t first_uid, int count) {
  int port = 0;
  if (!read_all(control_in, &port, sizeof port)) return 1;
  std::string digest = kv::md5_hex(std::string(kTyped));
  std::vector<int> fds(count, -1);
  tag_report report;
  for (int i = 0; i < count; ++i) {
    fds[i] = connect_to(port);
    if (fds[i] < 0) return 2;
    Body b;
    b.u32(first_uid + i).u32(1).u16(1).str(digest).u16(5).str("bench" + std::to_string(first_uid + i)).u16(0);
    std::vector<uint8_t> reply;
    uint32_t result = 1;
    if (!send_packet(fds[i], 13, b.b) || !read_packet(fds[i], reply, 10000) ||
        !kv::read_attach_result(reply.data(), reply.size(), result) || result != 0)
      return 3;
    if (!send_packet(fds[i], 25, Body().u32(first_uid + i).u32(0).u16(0).b) || !read_packet(fds[i], reply, 10000))
      return 4;
  }
  uint8_t ready = 1;
  write_all(report_out, &ready, 1);
  uint8_t go = 0;
  if (!read_all(control_in, &go, 1)) return 5;

  std::vector<uint32_t> next_seq(count, 0);
  std::vector<std::vector<uint8_t>> seen(count);  // per sender: received count of each seq
  std::vector<std::vector<uint8_t>> inbox(count);
  std::vector<float> latencies;
  latencies.reserve(200000);
  int in_flight = 0, cursor = 0;
  uint64_t start = now_ns(), stop_at = start + uint64_t(g_size.seconds) * 1000000000ull;
  uint64_t drain_until = stop_at + 5000000000ull;
  std::vector<pollfd> pfds(count);
  for (int i = 0; i < count; ++i) pfds[i] = {fds[i], POLLIN, 0};
  for (;;) {
    uint64_t t = now_ns();
    if (t >= stop_at && (in_flight == 0 || t >= drain_until)) break;
    while (t < stop_at && in_flight < kInFlightPerProcess) {
      int i = cursor;
      cursor = (cursor + 1) % count;
      int partner = i ^ 1;
      if (partner >= count) partner = i;
      uint32_t seq = next_seq[i]++;
      std::string payload(16, '\0');
      kv::store_u32(&payload[0], seq);
      uint64_t sent_at = now_ns();
      std::memcpy(&payload[8], &sent_at, 8);
      std::vector<uint8_t> inner =
          kv::write_inner_message(kv::kMessageStatusLive, 0, reinterpret_cast<const uint8_t*>(payload.data()),
                                  static_cast<uint16_t>(payload.size()));
      Body outer;
      outer.u16(0).u32(first_uid + i).u16(1).u16(0).u32(first_uid + partner).u16(0).u16(static_cast<uint16_t>(inner.size()));
      outer.b.insert(outer.b.end(), inner.begin(), inner.end());
      if (!send_packet(fds[i], 1002, outer.b)) {
        ++report.failed;
        break;
      }
      ++report.sent;
      ++in_flight;
    }
    if (poll(pfds.data(), pfds.size(), 5) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buf[16384];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) {
        pfds[i].fd = -1;
        ++report.failed;
        continue;
      }
      std::vector<uint8_t>& in = inbox[i];
      in.insert(in.end(), buf, buf + n);
      size_t off = 0;
      while (in.size() - off >= 12) {
        uint32_t length = kv::load_u32(in.data() + off);
        if (length < 12 || in.size() - off < length) break;
        const uint8_t* p = in.data() + off;
        kv::tag_inner_message m;
        if (kv::packet_command(p) == 1002 && length >= 36 && kv::read_inner_message(p, length, m) &&
            m.status == kv::kMessageStatusLive && m.packed_length >= 16) {
          uint32_t iid = m.message_id;
          uint32_t seq = kv::load_u32(m.packed);
          uint64_t sent_at = 0;
          std::memcpy(&sent_at, m.packed + 8, 8);
          int sender = i ^ 1;
          if (sender >= count) sender = i;
          auto& s = seen[sender];
          if (s.size() <= seq) s.resize(seq + 1, 0);
          if (s[seq]++ == 0) {
            ++report.received;
            --in_flight;
            latencies.push_back(static_cast<float>((now_ns() - sent_at) / 1e6));
          } else {
            ++report.duplicated;
          }
          send_packet(fds[i], 1003, Body().u32(iid).str("").b);
        }
        off += length;
      }
      in.erase(in.begin(), in.begin() + static_cast<long>(off));
    }
  }
  report.latencies = static_cast<uint32_t>(latencies.size());
  write_all(report_out, &report, sizeof report);
  write_all(report_out, latencies.data(), latencies.size() * sizeof(float));
  // A last 11 on each connection: its answer shows every 1003 before it was handled.
  for (int fd : fds) {
    std::vector<uint8_t> reply;
    if (send_packet(fd, 11, {})) {
      // Other packets (state notices of partners that left) may come first: wait for the answer.
      for (int i = 0; i < 1000 && read_packet(fd, reply, 10000); ++i)
        if (kv::packet_command(reply.data()) == 11) break;
    }
    close(fd);
  }
  uint8_t done = 1;
  write_all(report_out, &done, 1);
  return 0;
}

// Statements per second through the pool, measured as kernel_pool_bench measures it.
double pool_statements_per_s(kv::Tfun_database& db) {
  std::string table = db.table_name("imremark");
  std::atomic<long> statements{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < g_size.pool_rows; ++i) {
        uint64_t id = db.insert_id([&](MYSQL* h) {
          return "insert into " + table + "(ouid,uid,`remark`,dtime) VALUES('" + std::to_string(t) + "','" +
                 std::to_string(i) + "','" + kv::mysql_escape(h, "bench 'row'") + "','2024-01-01 00:00:00');";
        });
        db.exec("delete from " + table + " where rid = '" + std::to_string(id) + "';");
        statements += 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  return statements.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The database time of one one-to-one message: the kernel's store and acknowledgement routines,
// run by 8 threads for 2,000 messages each (g_size); the mean wall time of one message's statements.
double db_ms_per_message(kv::Tfun_database& db, double& db_only_per_s) {
  std::vector<uint8_t> inner(36, 0);
  kv::write_packet_head(inner.data(), 1002, 36);
  std::atomic<uint64_t> busy_ns{0}, messages{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < g_size.db_messages; ++i) {
        uint64_t a = now_ns();
        uint64_t mid = kv::db_insert_message(db, 1, 1, inner.data(), 36);
        uint64_t iid = kv::db_insert_recipient(db, mid, 2 + t);
        kv::db_ack_recipient(db, iid, 2 + t);
        busy_ns += now_ns() - a;
        ++messages;
      }
    });
  }
  for (auto& th : threads) th.join();
  db_only_per_s = messages.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return busy_ns.load() / 1e6 / static_cast<double>(messages.load());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  unsigned long long nofile = 0;  // 0: the limits this program was started with
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--small") == 0) {
      g_size.clients = 40;
      g_size.seconds = 2;
      g_size.pool_rows = 100;
      g_size.db_messages = 100;
    } else if (valued && std::strcmp(argv[i], "--clients") == 0) {
      g_size.clients = std::atoi(argv[++i]);
    } else if (valued && std::strcmp(argv[i], "--seconds") == 0) {
      g_size.seconds = std::atoi(argv[++i]);
    } else if (valued && std::strcmp(argv[i], "--nofile") == 0) {
      nofile = std::strtoull(argv[++i], nullptr, 10);
    } else {
      g_size.clients = 0;
      break;
    }
  }
  if (g_size.clients < kProcesses || g_size.clients > 40000 || g_size.clients % kProcesses != 0 || g_size.seconds < 1 ||
      (nofile != 0 && nofile < 64)) {
    std::fprintf(stderr,
                 "usage: kernel_msg_bench [--small] [--clients N (multiple of %d)] [--seconds S] [--nofile L]\n",
                 kProcesses);
    return 2;
  }
  if (nofile != 0) {
    rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "kernel_msg_bench: setrlimit(RLIMIT_NOFILE, %llu) failed: errno %d\n",
                   static_cast<unsigned long long>(nofile), errno);
      return 1;
    }
  }
  const int kClients = g_size.clients;
  // The client processes first, before any thread of this process exists.
  struct Child {
    pid_t pid;
    int control, report;
    int reaper;  // the watcher's handle (bench_reaper.h): the process ends with this program
  };
  std::vector<Child> children;
  for (int p = 0; p < kProcesses; ++p) {
    int control[2], report[2];
    if (pipe(control) != 0 || pipe(report) != 0) return 1;
    int per = kClients / kProcesses;
    uint32_t first = kFirstUid + static_cast<uint32_t>(p * per);
    pid_t pid = fork();
    if (pid == 0) {
      close(control[1]);
      close(report[0]);
      _exit(run_clients(control[0], report[1], first, per));
    }
    close(control[0]);
    close(report[1]);
    if (pid < 0) {
      std::perror("fork");
      for (auto& c : children) kill(c.pid, SIGKILL);
      return 1;
    }
    children.push_back({pid, control[1], report[0], -1});
  }
  for (auto& c : children) c.reaper = kvbench::at_end_kill(c.pid);
  kvbench::BenchDatabase bdb;
  std::string name, folder;
  int folder_handle = -1;
  MYSQL* admin = nullptr;
  // A run that could not measure: what it started and made goes, and no result line.
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "kernel_msg_bench: %s\n", what);
    for (auto& c : children) kill(c.pid, SIGKILL);
    for (auto& c : children) waitpid(c.pid, nullptr, 0);
    for (auto& c : children) kvbench::at_end_forget(c.reaper);
    if (admin) {
      if (!name.empty()) mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
      mysql_close(admin);
    }
    if (!folder.empty()) (void)std::system(("rm -rf " + kvbench::shell_quote(folder)).c_str());
    kvbench::at_end_forget(folder_handle);
    kvbench::close_bench_database(bdb);
    return 1;
  };

  if (!kvbench::open_bench_database("kernel_msg_bench", "/tmp/kvmsgbench-db-XXXXXX", bdb)) return fail("no database");
  const std::string &host = bdb.host, &port = bdb.port, &user = bdb.user, &pass = bdb.pass;
  std::random_device rd;
  admin = mysql_init(nullptr);
  if (!mysql_real_connect(admin, host.c_str(), user.c_str(), pass.c_str(), nullptr, std::atoi(port.c_str()), nullptr,
                          0))
    return fail(mysql_error(admin));
  name = "kvmsgbench_" + std::to_string(rd());
  if (mysql_query(admin, ("CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8").c_str()) != 0) {
    name.clear();
    return fail(mysql_error(admin));
  }

  // The program folder of the kernel: bin/ with the engine library next to this program's build.
  char folder_tmpl[] = "/tmp/kvmsgbench-XXXXXX";
  if (!mkdtemp(folder_tmpl)) return fail("no program folder");
  folder = folder_tmpl;
  folder_handle = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder));
  kv::make_dirs(folder + "/bin");
  kv::make_dirs(folder + "/config");
  std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
  for (const char* lib : {"libkvpump.so", "libkvweb.so"}) {
    std::string from = build + "/bin/" + lib;
    if (kv::file_exists(from)) (void)symlink(from.c_str(), (folder + "/bin/" + lib).c_str());
  }
  int kernel_base = kv::find_free_port(false, 30000 + static_cast<int>(rd() % 20000), "");
  int p2p_base = kv::find_free_port(true, 30000 + static_cast<int>(rd() % 20000), "");
  (void)kv::write_file_atomic(folder + "/config/svrconfig.ini",
                        "[base]\nkernelport=" + std::to_string(kernel_base) + "\np2pport=" + std::to_string(p2p_base) +
                            "\nthreads=10\nlistsize=100000\n[db]\nhost=" + host + "\nport=" + port + "\nuser=" + user +
                            "\npswd=" + pass + "\ndb=" + name + "\nprefix=\ncharset=utf8\n");

  double pool_per_s = 0, db_ms = 0, db_only_per_s = 0;
  tag_report total;
  std::vector<float> latencies;
  std::string rows_left = "?";
  size_t attached = 0;
  unsigned long long host_nofile = 0;
  {
    kv::Tsvr_main kernel;
    kv::tag_kernel_options options;
    options.bind_web = false;
    kernel.start(folder, options);
    if (!kernel.engine() || !kernel.worker()->db().has_pool()) return fail("the kernel did not start");
    kv::Tfun_database& db = kernel.worker()->db();
    pool_per_s = pool_statements_per_s(db);
    db_ms = db_ms_per_message(db, db_only_per_s);
    {
      std::vector<kv::tag_sql_row> rows;
      if (db.query_rows([](MYSQL*) { return std::string("select count(*) from immesser"); }, rows) && !rows.empty() &&
          rows[0][0])
        std::printf("pending_rows_after_db_phase=%s\n", rows[0][0]->c_str());
    }
    // The accounts.
    std::string salt = "bsalt";
    std::string stored = kv::salted_password(kv::md5_hex(std::string(kTyped)), salt);
    std::string sql = "insert into imuser (uid,account,name,password,salt) values ";
    for (int i = 0; i < kClients; ++i) {
      uint32_t uid = kFirstUid + static_cast<uint32_t>(i);
      sql += (i ? "," : "") + std::string("(") + std::to_string(uid) + ",'bench" + std::to_string(uid) + "','Bench','" +
             stored + "','" + salt + "')";
    }
    if (mysql_query(admin, ("USE `" + name + "`").c_str()) != 0 || mysql_query(admin, sql.c_str()) != 0)
      return fail(mysql_error(admin));

    int kport = kernel.kernel_port();
    for (auto& c : children) write_all(c.control, &kport, sizeof kport);
    for (auto& c : children) {
      uint8_t ready = 0;
      if (!read_all(c.report, &ready, 1)) return fail("a client process could not attach its clients");
    }
    attached = kernel.userlist()->online_count();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) host_nofile = static_cast<unsigned long long>(limit.rlim_cur);
    std::fprintf(stdout, "attached=%zu nofile=%llu\n", attached, host_nofile);
    for (auto& c : children) write_all(c.control, "g", 1);
    for (auto& c : children) {
      tag_report r;
      if (!read_all(c.report, &r, sizeof r)) return fail("a client process did not report");
      std::vector<float> l(r.latencies);
      if (!read_all(c.report, l.data(), l.size() * sizeof(float))) return fail("latencies missing");
      latencies.insert(latencies.end(), l.begin(), l.end());
      total.sent += r.sent;
      total.received += r.received;
      total.duplicated += r.duplicated;
      total.failed += r.failed;
      uint8_t done = 0;
      read_all(c.report, &done, 1);
    }
    for (auto& c : children) waitpid(c.pid, nullptr, 0);
    for (auto& c : children) kvbench::at_end_forget(c.reaper);
    std::vector<kv::tag_sql_row> rows;
    if (db.query_rows([](MYSQL*) { return std::string("select count(*) from immesser"); }, rows) && !rows.empty() &&
        rows[0][0])
      rows_left = *rows[0][0];
    std::printf("dropped_packets=%llu dispatched=%llu\n", (unsigned long long)kernel.worker()->dropped(),
                (unsigned long long)kernel.worker()->dispatched());
    kernel.stop();
  }
  mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
  mysql_close(admin);
  (void)std::system(("rm -rf " + kvbench::shell_quote(folder)).c_str());
  kvbench::at_end_forget(folder_handle);
  kvbench::close_bench_database(bdb);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    if (latencies.empty()) return 0.0;
    size_t i = std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())));
    return static_cast<double>(latencies[i]);
  };
  uint64_t lost = total.sent > total.received ? total.sent - total.received : 0;
  std::printf("sent=%llu received=%llu send_failures=%llu pending_rows_left=%s db_only_msgs_per_s=%.0f in_flight=%d\n",
              (unsigned long long)total.sent, (unsigned long long)total.received, (unsigned long long)total.failed,
              rows_left.c_str(), db_only_per_s, kInFlightPerProcess * kProcesses);
  std::printf(
      "kernel_msg_bench clients=%d attached=%zu nofile=%llu msgs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f lost=%llu "
      "duplicated=%llu pool_statements_per_s=%.0f db_ms_per_msg=%.3f errors=%llu\n",
      kClients, attached, host_nofile, total.received / static_cast<double>(g_size.seconds), pct(0.50), pct(0.99),
      (unsigned long long)lost, (unsigned long long)total.duplicated, pool_per_s, db_ms,
      (unsigned long long)total.failed);
  return 0;
}
