// sdk_bench: 20 concurrent callers post messages to the SDK server over loopback, each on its own
// kept-alive connection, one request at a time; a stand-in kernel takes the 1002 packets from the
// link. The senders are checked against a database (KORVU_DB_* or one started here through
// scripts/db). Last line: "sdk_bench posts_per_s=X".
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/kernel/database.h"
#include "server/link/link.h"

namespace {

constexpr int kCallers = 20;
constexpr int kPostsPerCaller = 500;

// Accepts the link, answers 6701 and counts the 1002 packets.
struct Kernel {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> messages{0};
  std::thread thread;
  Kernel() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener, 4);
    thread = std::thread([this] { loop(); });
  }
  ~Kernel() {
    stop = true;
    thread.join();
    close(listener);
  }
  void loop() {
    int conn = -1;
    std::vector<uint8_t> buf;
    while (!stop) {
      pollfd pfd{conn >= 0 ? conn : listener, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      if (conn < 0) {
        conn = accept(listener, nullptr, nullptr);
        continue;
      }
      uint8_t tmp[65536];
      ssize_t n = recv(conn, tmp, sizeof tmp, 0);
      if (n <= 0) {
        close(conn);
        conn = -1;
        buf.clear();
        continue;
      }
      buf.insert(buf.end(), tmp, tmp + n);
      size_t at = 0;
      while (buf.size() - at >= 12 && kv::load_u32(buf.data() + at) <= buf.size() - at) {
        uint32_t len = kv::load_u32(buf.data() + at);
        if (len < 12) break;
        uint32_t cmd = kv::packet_command(buf.data() + at);
        if (cmd == 6701) {
          uint8_t reply[20] = {};
          kv::write_packet_head(reply, 6701, 20);
          (void)send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        } else if (cmd == 1002) {
          ++messages;
        }
        at += len;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
    }
    if (conn >= 0) close(conn);
  }
};

// One caller: posts on one connection, waiting for each reply. The number of "OK" replies.
int caller(int port, int index) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  int ok = 0;
  for (int i = 0; i < kPostsPerCaller; ++i) {
    std::string req = "GET /post.sdk?recv=2&send=1&msg=caller+" + std::to_string(index) + "+post+" +
                      std::to_string(i) + " HTTP/1.1\r\nHost: sdk\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    std::string reply;
    while (reply.find("\n\n\n") == std::string::npos || reply.size() < reply.find("\n\n\n") + 5) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) break;
      char b[1024];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      reply.append(b, static_cast<size_t>(n));
    }
    size_t at = reply.find("\n\n\n");
    if (at == std::string::npos) break;
    if (reply.compare(at + 3, 2, "OK") == 0) ++ok;
  }
  close(fd);
  return ok;
}

}  // namespace

int main() {
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("sdk_bench", "/tmp/kvsdkbench-db-XXXXXX", bdb)) return 1;
  const std::string &host = bdb.host, &port = bdb.port, &user = bdb.user, &pass = bdb.pass;
  int rc = 1;
  std::random_device rd;
  std::string name = "kvsdkbench_" + std::to_string(rd());
  MYSQL* admin = mysql_init(nullptr);
  bool db_ok = mysql_real_connect(admin, host.c_str(), user.c_str(), pass.c_str(), nullptr, std::atoi(port.c_str()),
                                  nullptr, 0) &&
               mysql_query(admin, ("CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8").c_str()) == 0 &&
               mysql_select_db(admin, name.c_str()) == 0;
  if (db_ok) {
    kv::Tfun_database::db_create_tables(admin, "sb");
    db_ok = mysql_query(admin, "INSERT INTO sbimuser (uid,account,name,password,salt) VALUES (1,'a','Alice','',''),"
                               "(2,'b','Bob','','')") == 0;
  }
  if (!db_ok) {
    std::fprintf(stderr, "sdk_bench: %s\n", mysql_error(admin));
  } else {
    char tmpl[] = "/tmp/kvsdkbench-XXXXXX";
    std::string folder = mkdtemp(tmpl);
    kv::make_dirs(folder + "/bin");
    kv::make_dirs(folder + "/config");
    std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
    std::string from = build + "/bin/libkvpump.so";
    (void)symlink(from.c_str(), (folder + "/bin/libkvpump.so").c_str());
    Kernel kernel;
    int base = kv::find_free_port(false, 20000 + static_cast<int>(rd() % 30000), "");
    kv::write_file_atomic(folder + "/config/svrconfig.ini",
                          "[base]\nsdkport=" + std::to_string(base) + "\nkernelport_run=" +
                              std::to_string(kernel.port) + "\nthreads=8\n[db]\nhost=" + host + "\nport=" + port +
                              "\nuser=" + user + "\npswd=" + pass + "\ndb=" + name + "\nprefix=sb\ncharset=utf8\n");
    kv::link::Tsvr_main link;
    if (link.start(folder)) {
      for (int i = 0; i < 100 && !link.registered(); ++i) usleep(50000);
      usleep(200000);  // the listener opens on the engine's thread
      std::atomic<long> ok{0};
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { ok += caller(link.sdk_port(), i); });
      for (auto& t : callers) t.join();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (int i = 0; i < 100 && kernel.messages < ok; ++i) usleep(20000);
      std::printf("posts answered OK: %ld of %d, messages at the kernel: %ld, %.2f s\n", ok.load(),
                  kCallers * kPostsPerCaller, kernel.messages.load(), secs);
      if (ok == kCallers * kPostsPerCaller) {
        std::printf("sdk_bench posts_per_s=%.0f\n", ok / secs);
        rc = 0;
      }
    }
    link.stop();
    std::string cmd = "rm -rf '" + folder + "'";
    (void)std::system(cmd.c_str());
    mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
  }
  mysql_close(admin);
  kvbench::close_bench_database(bdb);
  return rc;
}
