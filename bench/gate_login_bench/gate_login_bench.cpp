// Sign-ins per second through the login server: 50 client threads each connect, send sign-in 12,
// read the reply and close, again and again for a fixed time, against a fixture of 500 accounts
// on a private MariaDB (KORVU_DB_* when set, else one started here through scripts/db). The login
// server runs as scripts/stack sets it up: 8 database connections and the sign-in log on (a
// kvgateinfo row per sign-in). Every reply must be a success (argument "reuse": one connection
// per client; "--small": 8 clients for 1 s). Last line: "gate_login_bench logins_per_s=X p99_ms=A
// failures=F" (F: sign-ins refused or unanswered; the run then ends with 1). A run that could not
// measure (no database, no login server) ends with 1 and no such line.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "framework/login_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/utils.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "server/kernel/database.h"

namespace {

constexpr int kAccounts = 500;
using Clock = std::chrono::steady_clock;

bool run(MYSQL* h, const std::string& sql) {
  if (mysql_query(h, sql.c_str()) != 0) {
    std::fprintf(stderr, "gate_login_bench: %s\n", mysql_error(h));
    return false;
  }
  if (MYSQL_RES* r = mysql_store_result(h)) mysql_free_result(r);
  return true;
}

// Reads exactly n bytes within 5 s.
bool read_all(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int open_connection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One sign-in on an open connection; true when the reply says signed in.
bool sign_in_on(int fd, const std::vector<uint8_t>& request) {
  bool ok = fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  uint8_t head[28];
  ok = ok && read_all(fd, head, sizeof head);
  if (ok) {
    uint32_t len = kv::load_u32(head);
    kv::tag_push_out_fields f;  // the sign-in reply opens with the push-out's head
    ok = len >= 28 && len < 65536 && kv::read_push_out(head, sizeof head, f) && f.failed == 0;
    std::vector<uint8_t> rest(ok ? len - 28 : 0);
    ok = ok && (rest.empty() || read_all(fd, rest.data(), rest.size()));
  }
  return ok;
}

// One sign-in on a fresh connection, as a client signs in.
bool sign_in(int port, const std::vector<uint8_t>& request) {
  int fd = open_connection(port);
  bool ok = sign_in_on(fd, request);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

// Argument "reuse": each client signs in again and again on one connection (the login work
// alone, without the connection set-up).
int main(int argc, char** argv) {
  bool reuse = false;
  int clients = 50, seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "reuse") {
      reuse = true;
    } else if (a == "--small") {
      clients = 8;
      seconds = 1;
    } else {
      std::fprintf(stderr, "usage: gate_login_bench [reuse] [--small]\n");
      return 2;
    }
  }
  char dir[] = "/tmp/kvgatebench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const int dir_handle = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(dir));
  kvbench::BenchDatabase bdb;
  MYSQL* admin = nullptr;
  std::string name;
  // Ends the run: the database and the folder go.
  auto finish = [&](int rc) {
    if (admin) {
      if (!name.empty()) run(admin, "DROP DATABASE `" + name + "`");
      mysql_close(admin);
      admin = nullptr;
    }
    kvbench::close_bench_database(bdb);
    (void)std::system(("rm -rf " + kvbench::shell_quote(dir)).c_str());
    kvbench::at_end_forget(dir_handle);
    return rc;
  };
  if (!kvbench::open_bench_database("gate_login_bench", "/tmp/kvgatebench-db-XXXXXX", bdb)) return finish(1);
  const std::string &host = bdb.host, &port = bdb.port, &user = bdb.user, &pass = bdb.pass;

  std::random_device rd;
  admin = mysql_init(nullptr);
  if (!mysql_real_connect(admin, host.c_str(), user.c_str(), pass.c_str(), nullptr, std::atoi(port.c_str()), nullptr,
                          0)) {
    std::fprintf(stderr, "gate_login_bench: no database: %s\n", mysql_error(admin));
    return finish(1);
  }
  name = "kvgatebench_" + std::to_string(rd());
  if (!run(admin, "CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8")) {
    name.clear();
    return finish(1);
  }
  if (!run(admin, "USE `" + name + "`")) return finish(1);
  kv::Tfun_database::db_create_tables(admin, "");
  run(admin, "INSERT INTO imdept (did,pdid,level,name,createtime) VALUES (1,0,1,'Dept',NOW())");
  run(admin, "INSERT INTO imdeptad (did,adsw,url,width,vscrl,refint) VALUES (1,1,'http://ad',100,0,60)");
  std::string users = "INSERT INTO imuser (uid,account,name,password,salt) VALUES ";
  std::string members = "INSERT INTO imdeptuser (uid,did,sortid) VALUES ";
  for (int i = 1; i <= kAccounts; ++i) {
    std::string salt = "s" + std::to_string(100000 + i);
    std::string stored = kv::md5_hex(kv::md5_hex("pw" + std::to_string(i)) + salt);
    users += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",'user" + std::to_string(i) + "','User " +
             std::to_string(i) + "','" + stored + "','" + salt + "')";
    members += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",1," + std::to_string(i) + ")";
  }
  if (!run(admin, users) || !run(admin, members)) return finish(1);

  // The program folder of the login server.
  std::string folder = std::string(dir) + "/gate";
  kv::make_dirs(folder + "/bin");
  kv::make_dirs(folder + "/config");
  for (const char* lib : {"libkvpump.so", "libkvgate.so"}) {
    std::string from = std::string(KORVU_BIN_DIR) + "/" + lib;
    (void)symlink(from.c_str(), (folder + "/bin/" + lib).c_str());
  }
  int base = kv::find_free_port(false, 30000 + static_cast<int>(rd() % 20000), "");
  (void)kv::write_file_atomic(folder + "/config/svrconfig.ini",
                        "[base]\nport=" + std::to_string(base) + "\nkernelport_run=6866\nkvdeskport=0\nthreads=8\n"
                        "[db]\nhost=" + host + "\nport=" + port + "\nuser=" + user + "\npswd=" + pass + "\ndb=" + name +
                            "\ncharset=utf8\n[config]\nsaveloginlog=1\n");
  int result = 0;
  {
    kv::gate::Tsvr_main gate;
    kv::gate::tag_gate_options options;
    options.connect_core = false;
    if (!gate.start(folder, options) || gate.login_port() <= 0) {
      std::fprintf(stderr, "gate_login_bench: the login server did not start\n");
      gate.stop();
      return finish(1);
    }
    int login_port = gate.login_port();
    // The engine opens its listener on its own thread: wait for it (at most 5 s).
    std::vector<std::vector<uint8_t>> requests(kAccounts);
    for (int i = 0; i < kAccounts; ++i) {
      std::vector<uint8_t>& r = requests[i];
      r.assign(kv::kLoginRequestSize, 0);
      kv::write_login_request(r.data(), "user" + std::to_string(i + 1), kv::md5_hex("pw" + std::to_string(i + 1)),
                              "127.0.0.1", 0);
    }
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = sign_in(login_port, requests[0]);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
      std::fprintf(stderr, "gate_login_bench: no sign-in succeeded\n");
      gate.stop();
      return finish(1);
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> failures{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        int i = t;
        int fd = reuse ? open_connection(login_port) : -1;
        while (!stop) {
          auto a = Clock::now();
          bool ok = reuse ? sign_in_on(fd, requests[i % kAccounts]) : sign_in(login_port, requests[i % kAccounts]);
          auto b = Clock::now();
          if (!ok) failures++;
          latencies[t].push_back(std::chrono::duration<double, std::milli>(b - a).count());
          i += clients;
        }
        if (fd >= 0) close(fd);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& th : threads) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
    uint64_t good = all.size() - failures.load();
    std::fprintf(stderr, "gate_login_bench: %zu sign-ins, %llu failed, %.2f s\n", all.size(),
                 static_cast<unsigned long long>(failures.load()), elapsed);
    if (failures.load() > 0) result = 1;
    gate.stop();
    std::printf("gate_login_bench logins_per_s=%.0f p99_ms=%.2f failures=%llu\n", good / elapsed, p99,
                static_cast<unsigned long long>(failures.load()));
  }
  return finish(result);
}
