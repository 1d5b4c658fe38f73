// Test support of the directory road tests: the kernel and the login server of one program folder
// loaded from the build's bin/ (as their host programs load them) on loopback ports, a seeded
// directory of many users in a private database, and a client driven through the whole sign-in
// chain by a headless stand-in of the main window. One set of servers per test program.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client/foundation/dll_zlib.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/login_password.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/work_queue.h"
#include "platform/profile.h"
#include "server/gate/tests/gate_harness.h"
#include "server/kernel/tests/kernel_harness.h"
#include "testkit/loopback.h"

namespace dirroad {

using StartFn = uint8_t (*)(const char16_t*);
using StopFn = void (*)();

inline std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The shape of a seeded directory.
struct Seed {
  int users = 2000;
  int depts = 100;
  int clubs = 6;           // user 1 is a member of every second one
  int groups_of_1 = 4;     // contact groups of user 1
};

// Users 1..N ("u1".."uN", password "pw<N>"), departments 1..D (a tree ten wide), each user in
// department ((uid - 1) % D) + 1 and user 1 also in department D; clubs, club members and contact
// groups as Seed says.
inline bool seed_directory(kvtest::TestDatabase& db, const Seed& s) {
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(), db.port(),
                          nullptr, 0)) {
    mysql_close(h);
    return false;
  }
  mysql_set_character_set(h, "utf8");
  kv::Tfun_database::db_create_tables(h, gatetest::kPrefix);
  mysql_close(h);
  const std::string p = gatetest::kPrefix;
  std::string depts = "INSERT INTO " + p + "imdept (did,pdid,level,name,displayorder,createtime) VALUES";
  for (int d = 1; d <= s.depts; ++d) {
    int parent = d == 1 ? 0 : (d - 2) / 10 + 1;
    depts += std::string(d > 1 ? "," : "") + "(" + std::to_string(d) + "," + std::to_string(parent) + "," +
             std::to_string(parent == 0 ? 1 : 2) + ",'Dept " + std::to_string(d) + "'," + std::to_string(d) + ",NOW())";
  }
  if (!db.run(depts)) return false;
  for (int from = 1; from <= s.users; from += 500) {
    std::string users = "INSERT INTO " + p + "imuser (uid,account,name,`show`,sex,password,salt,edisksize) VALUES";
    std::string members = "INSERT INTO " + p + "imdeptuser (uid,did,sortid) VALUES";
    for (int u = from; u < from + 500 && u <= s.users; ++u) {
      std::string id = std::to_string(u);
      std::string salt = "s" + id;
      users += std::string(u > from ? "," : "") + "(" + id + ",'u" + id + "','User " + id + "','',1,'" +
               gatetest::stored_password("pw" + id, salt) + "','" + salt + "',100)";
      members += std::string(u > from ? "," : "") + "(" + id + "," + std::to_string((u - 1) % s.depts + 1) + "," +
                 std::to_string(u) + ")";
    }
    if (!db.run(users) || !db.run(members)) return false;
  }
  if (!db.run("INSERT INTO " + p + "imdeptuser (uid,did,sortid) VALUES (1," + std::to_string(s.depts) + ",0)")) return false;
  for (int c = 1; c <= s.clubs; ++c) {
    std::string id = std::to_string(c);
    if (!db.run("INSERT INTO " + p + "imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES (" + id +
                ",'Club " + id + "',2,1,0,0,NOW())")) {
      return false;
    }
    std::string rows = "(" + id + ",2,1),(" + id + ",3,0)";
    if (c % 2 == 1) rows += ",(" + id + ",1,0)";
    if (!db.run("INSERT INTO " + p + "imclubuser (cid,uid,type) VALUES " + rows)) return false;
  }
  for (int g = 1; g <= s.groups_of_1; ++g) {
    std::string id = std::to_string(g);
    if (!db.run("INSERT INTO " + p + "imgroup (gid,ouid,gname,gsort,gtype) VALUES (" + id + ",1,'Group " + id + "'," +
                id + ",0)") ||
        !db.run("INSERT INTO " + p + "imgroupuser (ouid,gid,uid) VALUES (1," + id + "," + std::to_string(g + 10) + ")")) {
      return false;
    }
  }
  return true;
}

inline size_t count_of(kvtest::TestDatabase& db, const std::string& sql) {
  std::vector<std::string> v = db.column(sql);
  return v.empty() ? 0 : static_cast<size_t>(std::stoul(v[0]));
}

// The kernel and the login server of one program folder.
class Servers {
 public:
  bool start(kvtest::TestDatabase& db) {
    // The socket engine runs one engine per process: the login server gets a copy of the library
    // of its own in a program folder of its own, as if it ran in a host process of its own.
    std::string pump = gatetest::bin_of_build("libkvpump.so");
    std::string own_pump = gate_folder_.path() + "/bin/libkvpump.so";
    std::remove(own_pump.c_str());
    if (std::system(("cp '" + pump + "' '" + own_pump + "'").c_str()) != 0) return false;
    int kernel_base = gatetest::free_base_port();
    int p2p_base = kv::find_free_port(true, kernel_base + 7, "");
    kernel_folder_.write_settings(kvtest::settings_text(kernel_base, p2p_base, db.host(), db.port(), db.user(),
                                                        db.pass(), db.name()));
    std::string text;
    kv::read_file(kernel_folder_.settings(), text);
    size_t at = text.find("prefix=t_");
    if (at != std::string::npos) text.replace(at, 9, std::string("prefix=") + gatetest::kPrefix);
    kernel_folder_.write_settings(text);
    core_ = dlopen((kernel_folder_.path() + "/bin/libkvcore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    gate_ = dlopen((gate_folder_.path() + "/bin/libkvgate.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!core_ || !gate_) return false;
    core_start_ = reinterpret_cast<StartFn>(dlsym(core_, "kvcoreStart"));
    core_stop_ = reinterpret_cast<StopFn>(dlsym(core_, "kvcoreStop"));
    gate_start_ = reinterpret_cast<StartFn>(dlsym(gate_, "kvgateStart"));
    gate_stop_ = reinterpret_cast<StopFn>(dlsym(gate_, "kvgateStop"));
    if (!core_start_ || !core_stop_ || !gate_start_ || !gate_stop_) return false;
    core_start_(wide(kernel_folder_.path() + "/bin/korvuhost").c_str());
    kernel_port = kv::profile_get_int(kernel_folder_.settings(), "base", "kernelport_run", 0);
    if (kernel_port <= 0) return false;
    gate_folder_.write("/config/svrconfig.ini", gatetest::gate_settings(db, gatetest::free_base_port(), kernel_port));
    gate_folder_.write("/config/preconfig.ini", "[config]\ncompanyname=Example Co\n");
    gate_start_(wide(gate_folder_.path() + "/bin/kvgatehost").c_str());
    login_port = kv::profile_get_int(gate_folder_.settings(), "base", "port_run", 0);
    if (login_port <= 0) return false;
    kvtest::Client probe_login(login_port), probe_kernel(kernel_port);
    return probe_login.connected() && probe_kernel.connected();
  }
  // Stops the login server (once).
  void stop_gate() {
    if (gate_stop_) gate_stop_();
    gate_stop_ = nullptr;
  }
  ~Servers() {
    stop_gate();
    if (core_stop_) core_stop_();
    // The libraries stay loaded: their timer threads belong to the process.
  }

  int kernel_port = 0;
  int login_port = 0;

 private:
  kvtest::ProgramFolder kernel_folder_;
  gatetest::GateFolder gate_folder_;
  void* core_ = nullptr;
  void* gate_ = nullptr;
  StartFn core_start_ = nullptr, gate_start_ = nullptr;
  StopFn core_stop_ = nullptr, gate_stop_ = nullptr;
};

// One seeded database and one set of servers for a test program's suite: started by its
// SetUpTestSuite, stopped by its TearDownTestSuite; `ready` says both came up. Without the test
// database nothing starts, and the suite's SetUp fails each test rather than passing it unseen.
struct World {
  kvtest::TestDatabase* db = nullptr;
  Servers* servers = nullptr;
  bool ready = false;

  void start(const Seed& seed) {
    if (!kvtest::db_env_present()) return;
    db = new kvtest::TestDatabase();
    if (!db->ok() || !seed_directory(*db, seed)) return;
    servers = new Servers();
    ready = servers->start(*db);
  }
  void stop() {
    delete servers;
    servers = nullptr;
    delete db;
    db = nullptr;
    ready = false;
  }
};

// The process's zlib binding for the parsers.
inline kv::Tdll_zlib* test_zlib() {
  static kv::Tdll_zlib* z = [] {
    auto* b = new kv::Tdll_zlib();
    b->load(u"/nonexistent-program-folder");
    return b;
  }();
  return z;
}

// One client with its own directory, driven through the sign-in chain the way the main window
// drives it: 2133 answered with the redirect, 8524 / 8525 handed to the protocol object.
struct DirClient {
  kv::Tdirectory dir;  // outlives the session, whose connection thread fills it
  sesstest::ClientContext c;

  DirClient() {
    c.protocol = std::make_unique<kv::Tptl_protocol>(c.receiver.Handle(), c.net.get(), c.base.get(), test_zlib());
    c.net->set_protocol(c.protocol.get());
    c.protocol->set_directory(&dir);
    c.net->first_dept_of = [this](uint32_t uid) { return dir.users.first_dept_of_user(uid); };
    c.receiver.react = [this](const sesstest::Recorded& r) {
      if (r.msg == kv::KVM_SWITCH_TO_KERNEL) c.net->set_redirect();
      if (r.msg == kv::KVM_WORK_DONE) {
        c.protocol->on_work_done(static_cast<uint32_t>(r.wparam), static_cast<uint32_t>(r.lparam));
      }
      if (r.msg == kv::KVM_WORK_FAILED) {
        c.protocol->on_work_failed(static_cast<uint32_t>(r.wparam), static_cast<uint32_t>(r.lparam));
      }
    };
  }
  void sign_in(int login_port, const std::string& account, const std::u16string& password) {
    c.set_server("127.0.0.1", login_port);
    kv::set_login_password(c.base.get(), password);
    c.net->set_account(account);
    c.net->reset();
    c.net->connect();
  }
  // Pumps until the client is online (2134) or the sign-in failed (2132); bounded.
  bool wait_online() {
    return kv_test::pump_until([&] { return c.receiver.has(kv::KVM_ONLINE) || c.receiver.has(kv::KVM_LOGIN_REFUSED); },
                               3000) &&
           c.receiver.has(kv::KVM_ONLINE);
  }
};

// A forwarding proxy on a loopback port of its own in front of a server port. It passes both ways
// unchanged, except that once `cut_command` comes from the server it closes that connection on
// both sides without passing the packet on (the server gone in the middle of an exchange).
// Owned by one test; its threads end in the destructor (every wait is bounded by a stop flag).
class CuttingProxy {
 public:
  CuttingProxy(int target_port, uint32_t cut_command) : target_(target_port), cut_command_(cut_command) {
    listener_ = kvtest::listen_loopback(&port_);
    if (listener_ < 0) return;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::lock_guard<std::mutex> l(lock_);
    for (std::thread& t : pipes_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  int cuts() const { return cuts_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = kvtest::connect_loopback(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      std::lock_guard<std::mutex> l(lock_);
      pipes_.emplace_back([this, client, server] { pipe(client, server); });
    }
  }
  static bool send_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Client bytes pass as they come; server bytes pass packet by packet so that the cut packet
  // is never passed on.
  void pipe(int client, int server) {
    std::vector<uint8_t> from_server;
    uint8_t buf[65536];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        open = n > 0 && send_all(server, buf, static_cast<size_t>(n));
      }
      if (open && p[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_server.insert(from_server.end(), buf, buf + n);
        while (open && from_server.size() >= kv::kPacketHeadSize) {
          uint32_t length = kv::load_u32(from_server.data());
          if (length < kv::kPacketHeadSize || from_server.size() < length) break;
          if (kv::load_u32(from_server.data() + 4) == cut_command_) {
            ++cuts_;
            open = false;
            break;
          }
          open = send_all(client, from_server.data(), length);
          from_server.erase(from_server.begin(), from_server.begin() + length);
        }
      }
    }
    close(client);
    close(server);
  }

  int target_;
  uint32_t cut_command_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::thread> pipes_;
};

}  // namespace dirroad
