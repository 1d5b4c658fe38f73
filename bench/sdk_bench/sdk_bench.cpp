// sdk_bench: 20 concurrent callers post messages to the SDK server over loopback, each on its own
// kept-alive connection, one request at a time, through the real kernel (korvuhost in a program
// folder of its own, on a private MariaDB: KORVU_DB_* or one started here through scripts/db) to
// 20 attached receivers, one per caller, which acknowledge every message as the desktop client
// does. Each post is stored by the kernel and delivered live. The time runs from the first post to
// the last delivery. --small: 4 callers with 25 posts each. Last line: "sdk_bench posts_per_s=X
// posts=N failed=F lost=L" (X: posts delivered per second; F: posts not answered OK; L: posts
// answered OK that no receiver got; the run ends with 1 when F or L is not 0). A run that could not
// measure (no database, no kernel, no SDK server) ends with 1 and no such line.
#include <mysql.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "server/gate/tests/gate_harness.h"
#include "server/kernel/database.h"
#include "server/kernel/tests/kernel_harness.h"
#include "server/link/link.h"
#include "testkit/eventually.h"

namespace {

int g_callers = 20;
int g_posts_per_caller = 500;
constexpr uint32_t kSender = 1;
constexpr uint32_t kFirstReceiver = 101;

using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& done, unsigned timeout_ms) {
  return kvtest::eventually(done, timeout_ms, 20);
}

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
  for (int i = 0; i < g_posts_per_caller; ++i) {
    std::string req = "GET /post.sdk?recv=" + std::to_string(kFirstReceiver + index) + "&send=" +
                      std::to_string(kSender) + "&msg=caller+" + std::to_string(index) + "+post+" + std::to_string(i) +
                      " HTTP/1.1\r\nHost: sdk\r\n\r\n";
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

// Attach 13: uid, first department, kind 1, the digest as client text, class 5, account, state.
std::vector<uint8_t> attach_body(uint32_t uid, const std::string& digest) {
  std::vector<uint8_t> b(256, 0);
  kv::TMemPut put(b.data(), static_cast<uint32_t>(b.size()));
  put.put_u32(uid);
  put.put_u32(0);
  put.put_u16(1);
  put.put_string(digest);
  put.put_u16(5);
  put.put_string("r" + std::to_string(uid));
  put.put_u16(0);
  b.resize(put.length());
  return b;
}

// A receiver: attached, it reads its live messages and acknowledges each (1003) until it has
// `expected` of them or none comes for 10 s. The number received.
int receive(kvtest::Client& c, int expected) {
  int got = 0;
  while (got < expected) {
    std::vector<uint8_t> p = gatetest::read_packet(c, 10000);
    if (p.size() < 12) break;
    kv::tag_inner_message m;
    if (kv::packet_command(p.data()) != 1002 || !kv::read_inner_message(p.data(), p.size(), m) ||
        m.status != kv::kMessageStatusLive)
      continue;
    std::vector<uint8_t> iid(4);
    kv::store_u32(iid.data(), m.message_id);
    if (!c.send_packet(1003, iid)) break;
    ++got;
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--small") {
      g_callers = 4;
      g_posts_per_caller = 25;
    } else {
      std::fprintf(stderr, "usage: sdk_bench [--small]\n");
      return 2;
    }
  }
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("sdk_bench", "/tmp/kvsdkbench-db-XXXXXX", bdb)) return 1;
  setenv("KORVU_DB_HOST", bdb.host.c_str(), 1);
  setenv("KORVU_DB_PORT", bdb.port.c_str(), 1);
  setenv("KORVU_DB_USER", bdb.user.c_str(), 1);
  setenv("KORVU_DB_PASS", bdb.pass.c_str(), 1);
  std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
  setenv("KORVU_BUILD_DIR", build.c_str(), 1);
  int rc = 1;
  {
    kvtest::TestDatabase db;
    gatetest::GateFolder folder;
    kvbench::AtEndScope folder_at_end(kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder.path())));
    if (!db.ok() || !folder.copy_program("korvuhost")) {
      std::fprintf(stderr, "sdk_bench: no database or no korvuhost in %s/bin\n", build.c_str());
    } else {
      folder.link("libkvcore.so");
      folder.link("libkvweb.so");
      int kernel_base = gatetest::free_base_port();
      int p2p_base = kv::find_free_port(true, kernel_base + 1, "");
      int sdk_base = kv::find_free_port(false, kernel_base + 10, "");
      folder.write("/config/svrconfig.ini",
                   "[base]\nkernelport=" + std::to_string(kernel_base) + "\np2pport=" + std::to_string(p2p_base) +
                       "\nsdkport=" + std::to_string(sdk_base) + "\nthreads=8\nlistsize=1000\n[db]\nhost=" + db.host() +
                       "\nport=" + std::to_string(db.port()) + "\nuser=" + db.user() + "\npswd=" + db.pass() +
                       "\ndb=" + db.name() + "\nprefix=sb\ncharset=utf8\n");
      kv::tag_spawn_spec kernel_spec;
      kernel_spec.argv = {folder.path() + "/bin/korvuhost", "-kvwarden"};
      pid_t pid = 0;
      int kernel_port = 0;
      const bool spawned = kv::spawn_program(kernel_spec, pid) == 0;
      const int kernel_handle = spawned ? kvbench::at_end_kill(pid) : -1;
      bool kernel_up = spawned && wait_for(
                                      [&] {
                                        kernel_port =
                                            kv::profile_get_int(folder.settings(), "base", "kernelport_run", 0);
                                        return kernel_port > 0 && db.column("SHOW TABLES LIKE 'sbimuser'").size() == 1;
                                      },
                                      30000);
      // The sender and the receivers, each with the password "pw".
      std::string rows = "(1,'sender','Sender','" + gatetest::stored_password("pw", "salt") + "','salt')";
      for (int i = 0; i < g_callers; ++i) {
        uint32_t uid = kFirstReceiver + static_cast<uint32_t>(i);
        rows += ",(" + std::to_string(uid) + ",'r" + std::to_string(uid) + "','R','" +
                gatetest::stored_password("pw", "salt") + "','salt')";
      }
      if (!kernel_up || !db.run("INSERT INTO sbimuser (uid,account,name,password,salt) VALUES " + rows)) {
        std::fprintf(stderr, "sdk_bench: the kernel did not come up\n");
      } else {
        std::vector<std::unique_ptr<kvtest::Client>> receivers;
        bool attached = true;
        for (int i = 0; i < g_callers && attached; ++i) {
          receivers.push_back(std::make_unique<kvtest::Client>(kernel_port));
          kvtest::Client& c = *receivers.back();
          std::vector<uint8_t> reply;
          attached = c.send_packet(13, attach_body(kFirstReceiver + i, gatetest::digest("pw")));
          while (attached) {
            reply = gatetest::read_packet(c, 10000);
            if (reply.size() < 12 || kv::packet_command(reply.data()) == 13) break;
          }
          uint32_t result = 1;
          attached = attached && kv::read_attach_result(reply.data(), reply.size(), result) && result == 0;
        }
        kv::link::Tsvr_main link;
        if (!attached || !link.start(folder.path()) || !wait_for([&] { return link.registered(); }, 15000)) {
          std::fprintf(stderr, "sdk_bench: the receivers did not attach or the SDK server did not register\n");
        } else {
          kvtest::Client probe(link.sdk_port());  // the listener opens on the engine's thread
          std::atomic<long> ok{0}, delivered{0};
          auto t0 = Clock::now();
          std::vector<std::thread> threads;
          for (int i = 0; i < g_callers; ++i) {
            threads.emplace_back([&, i] { delivered += receive(*receivers[i], g_posts_per_caller); });
            threads.emplace_back([&, i] { ok += caller(link.sdk_port(), i); });
          }
          for (auto& t : threads) t.join();
          double secs = std::chrono::duration<double>(Clock::now() - t0).count();
          const long posts = static_cast<long>(g_callers) * g_posts_per_caller;
          std::printf("posts answered OK: %ld of %ld, delivered to the receivers: %ld, %.2f s\n", ok.load(), posts,
                      delivered.load(), secs);
          const long failed = posts - ok.load();
          const long lost = ok.load() > delivered.load() ? ok.load() - delivered.load() : 0;
          std::printf("sdk_bench posts_per_s=%.0f posts=%ld failed=%ld lost=%ld\n", delivered / secs, posts, failed,
                      lost);
          rc = failed == 0 && lost == 0 ? 0 : 1;
        }
        link.stop();
      }
      if (pid > 0) {
        kill(pid, SIGTERM);
        if (!wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 15000)) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
      kvbench::at_end_forget(kernel_handle);
    }
  }
  kvbench::close_bench_database(bdb);
  return rc;
}
