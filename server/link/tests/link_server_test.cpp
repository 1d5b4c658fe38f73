// The SDK server over real loopback sockets: raw HTTP-like requests on the SDK port, the address
// list with its refusal text, the port written back, and what a stand-in kernel receives on the
// link (registration 6701, the 1002 of a post, the 4003 of an update; a 4003 of sub-type 18 from
// the kernel reloads the list). Sender and uid look-ups run against a private database.
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/account_packets.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/kernel/database.h"
#include "server/link/link.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"
#include "testkit/packet_peer.h"
#include "testkit/program_folder.h"
#include "testkit/test_database.h"

namespace {

// A stand-in kernel: accepts the link, answers 6701 and records every packet it receives.
class FakeKernel {
 public:
  FakeKernel() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeKernel() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
  }
  // Waits until `n` packets of the command arrived.
  std::vector<std::vector<uint8_t>> wait_for(uint32_t command, size_t n, int timeout_ms = 5000) {
    std::vector<std::vector<uint8_t>> out;
    kvtest::eventually(
        [&] {
          out.clear();
          for (auto& p : packets()) {
            if (kv::packet_command(p.data()) == command) out.push_back(p);
          }
          return out.size() >= n;
        },
        static_cast<unsigned>(timeout_ms), 20);
    return out;
  }
  void send(const std::vector<uint8_t>& p) {
    std::lock_guard<std::mutex> g(lock_);
    if (conn_ >= 0) (void)::send(conn_, p.data(), p.size(), MSG_NOSIGNAL);
  }

 private:
  void loop() {
    std::vector<uint8_t> buf;
    while (!stop_) {
      int fd;
      {
        std::lock_guard<std::mutex> g(lock_);
        fd = conn_ >= 0 ? conn_ : listener_;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      if (fd == listener_) {
        int c = accept(listener_, nullptr, nullptr);
        std::lock_guard<std::mutex> g(lock_);
        conn_ = c;
        continue;
      }
      uint8_t tmp[16384];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> g(lock_);
        close(conn_);
        conn_ = -1;
        buf.clear();
        continue;
      }
      buf.insert(buf.end(), tmp, tmp + n);
      while (buf.size() >= 12 && kv::load_u32(buf.data()) <= buf.size()) {
        uint32_t len = kv::load_u32(buf.data());
        if (len < 12) {
          buf.clear();
          break;
        }
        std::vector<uint8_t> p(buf.begin(), buf.begin() + len);
        buf.erase(buf.begin(), buf.begin() + len);
        if (kv::packet_command(p.data()) == 6701) {
          uint8_t reply[kv::kAttachReplyWideSize];
          kv::write_register_reply(reply, kv::kCmdLinkAttach, sizeof reply, kv::kLinkRegisterMagic);
          (void)::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
        std::lock_guard<std::mutex> g(lock_);
        packets_.push_back(std::move(p));
      }
    }
  }

  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> packets_;
  std::thread thread_;
};

// One raw request on a fresh connection from `bind_ip`; the reply text, empty when none came.
std::string request(int port, const std::string& text, const char* bind_ip = nullptr, int timeout_ms = 3000) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (bind_ip) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bind_ip, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      kvtest::eventually([&] { return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, 5000, 50);
  if (!connected) {
    close(fd);
    return "<no connection>";
  }
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, out.empty() ? timeout_ms : 200) <= 0) break;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The text after the reply head.
std::string body_of(const std::string& reply) {
  size_t at = reply.find("\n\n\n");
  return at == std::string::npos ? "<no reply>" : reply.substr(at + 3);
}

class LinkFolder : public kvtest::ProgramFolder {
 public:
  LinkFolder() : ProgramFolder({"libkvpump.so", "libkvlink.so"}, "kvlink") {}
};

bool load_fixture(kvtest::TestDatabase& db) {
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(), db.port(),
                          nullptr, 0)) {
    mysql_close(h);
    return false;
  }
  kv::Tfun_database::db_create_tables(h, "lk");
  mysql_close(h);
  return db.run("INSERT INTO lkimuser (uid,account,name,password,salt) VALUES (1,'alice','Alice','',''),"
                "(2,'bob','Bob','',''),(3,'o''neil','O''Neil','','')") &&
         db.run("INSERT INTO lkimdept (did,pdid,level,name,createtime) VALUES (5,0,1,'Sales',NOW())") &&
         db.run("INSERT INTO lkimdeptuser (uid,did,sortid) VALUES (1,5,1),(3,5,2)");
}

struct Link {
  LinkFolder folder;
  std::unique_ptr<kv::link::Tsvr_main> main;
  int port = 0;
  bool start(const kvtest::TestDatabase& db, int kernel_port, const std::string& extra = "") {
    int base = kvtest::free_base_port();
    folder.write("/config/svrconfig.ini",
                 "[base]\nsdkport=" + std::to_string(base) + "\nkernelport_run=" + std::to_string(kernel_port) +
                     "\nthreads=2\n[db]\nhost=" + db.host() + "\nport=" + std::to_string(db.port()) +
                     "\nuser=" + db.user() + "\npswd=" + db.pass() + "\ndb=" + db.name() +
                     "\nprefix=lk\ncharset=utf8\n" + extra);
    main = std::make_unique<kv::link::Tsvr_main>();
    if (!main->start(folder.path())) return false;
    port = kv::profile_get_int(folder.path() + "/config/svrconfig.ini", "base", "sdkport_run", 0);
    return port >= base && port == main->sdk_port();
  }
  bool wait_registered() {
    return kvtest::eventually([&] { return main->registered(); }, 5000, 50);
  }
  ~Link() {
    if (main) main->stop();
  }
};

TEST(LinkServer, RequestsRepliesAndWhatTheKernelReceives) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  FakeKernel kernel;
  Link link;
  ASSERT_TRUE(link.start(db, kernel.port()));
  ASSERT_TRUE(link.wait_registered());
  auto reg = kernel.wait_for(6701, 1);
  ASSERT_EQ(reg.size(), 1u);
  // 800, and the SDK port open.
  uint8_t want[kv::kRegisterPacketSize];
  kv::tag_register_fields fields;
  fields.kind = kv::kLinkRegisterMagic;
  fields.status1 = 1;
  kv::write_register(want, kv::kCmdLinkAttach, sizeof want, fields);
  EXPECT_EQ(reg[0], std::vector<uint8_t>(want, want + sizeof want));

  struct Row {
    const char* what;
    std::string request;
    const char* body;  // null: no reply
  };
  const Row rows[] = {
      {"post", "GET /post.sdk?recv=2&send=1&msg=hello HTTP/1.1\r\nHost: x\r\n\r\n", "OK"},
      {"post from a sender who does not exist", "GET /post.sdk?recv=2&send=77&msg=hello HTTP/1.1\r\n\r\n", "ER"},
      {"notice", "GET /notify.sdk?recv=2&send=1&msgtype=1&showtime=5&showsize=10_20&showpos=1&title=T&msg=n HTTP/1.1\r\n",
       "OK"},
      {"getuid", "GET /getuid.sdk?dept=Sales&user=Alice HTTP/1.1\r\n", "1"},
      {"getuid with a quote", "GET /getuid.sdk?dept=Sales&user=O%27Neil HTTP/1.1\r\n", "3"},
      {"getuid injection", "GET /getuid.sdk?dept=Sales&user=x%27%20or%20%271%27=%271 HTTP/1.1\r\n", "0"},
      {"getversion", "GET /getversion.sdk? HTTP/1.1\r\n", ""},
      {"update", "GET /update.sdk?type=18 HTTP/1.1\r\n", "OK"},
      {"short", "GET /post.sdk?a=1", "Error protocol for Korvu SDK Server"},
      {"getuid without dept", "GET /getuid.sdk?user=Alice HTTP/1.1\r\n", nullptr},
  };
  for (const Row& row : rows) {
    std::string reply = request(link.port, row.request, nullptr, row.body ? 3000 : 500);
    if (!row.body) {
      EXPECT_TRUE(reply.empty()) << row.what;
      continue;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\n", 0), 0u) << row.what;
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(std::strlen(row.body) + 1) + "\n"), std::string::npos)
        << row.what;
    EXPECT_EQ(body_of(reply), row.body) << row.what;
  }
  // The kernel got one message for the post and one for the notice, and the reload.
  auto messages = kernel.wait_for(1002, 2);
  ASSERT_EQ(messages.size(), 2u);
  kv::tag_outer_message post, notice;
  ASSERT_EQ(kv::read_outer_message(messages[0].data(), messages[0].size(), post), kv::Touter_read::ok);
  EXPECT_EQ(post.target_kind, 0);
  EXPECT_EQ(post.sender, 1u);
  EXPECT_EQ(post.list_flag, 0);
  EXPECT_EQ(post.targets, std::vector<uint32_t>{2u});
  EXPECT_EQ(post.preview_flag, 1);
  EXPECT_EQ(post.preview, "Alice : hello");
  ASSERT_EQ(kv::read_outer_message(messages[1].data(), messages[1].size(), notice), kv::Touter_read::ok);
  EXPECT_EQ(notice.target_kind, 4);
  auto reloads = kernel.wait_for(4003, 1);
  ASSERT_EQ(reloads.size(), 1u);
  uint16_t what = 0;
  ASSERT_TRUE(kv::read_reload_sub_type(reloads[0].data(), reloads[0].size(), what));
  EXPECT_EQ(what, 18);
}

TEST(LinkServer, AddressListRefusesOthersAndReloadsOnTheKernelsWord) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  FakeKernel kernel;
  Link link;
  link.folder.write("/config/sdkiplist.dat", "127.0.0.2\r\n");
  ASSERT_TRUE(link.start(db, kernel.port()));
  ASSERT_TRUE(link.wait_registered());
  const std::string index = "GET / HTTP/1.1\r\nHost: sdk\r\n\r\n";
  EXPECT_EQ(body_of(request(link.port, index, "127.0.0.1")), "Your IP ( 127.0.0.1 ) isn't allowing.");
  EXPECT_NE(body_of(request(link.port, index, "127.0.0.2")).find("Korvu SDK Server is working."), std::string::npos);
  // The refused caller is counted by its reason, with its address; the admitted one is not.
  ASSERT_NE(link.main->drops(), nullptr);
  EXPECT_EQ(link.main->drops()->count(0, kv::link::kDropSdkAddress), 1u);
  EXPECT_EQ(link.main->drops()->total(), 1u);

  // The list emptied and the kernel's reload 18: loopback callers only, so 127.0.0.1 again.
  link.folder.write("/config/sdkiplist.dat", "");
  std::vector<uint8_t> other(kv::kReloadPacketSize), reload(kv::kReloadPacketSize);
  kv::write_reload(other.data(), {3});
  kernel.send(other);
  EXPECT_TRUE(kvtest::stays(
      [&] { return body_of(request(link.port, index, "127.0.0.1")) == "Your IP ( 127.0.0.1 ) isn't allowing."; }, 300,
      50))
      << "another command of the kernel reloads nothing";
  kv::write_reload(reload.data(), {18});
  kernel.send(reload);
  std::string body;
  kvtest::eventually(
      [&] {
        body = body_of(request(link.port, index, "127.0.0.1"));
        return body.find("working") != std::string::npos;
      },
      2500, 50);
  EXPECT_NE(body.find("Korvu SDK Server is working."), std::string::npos);
}

// A refused caller is refused for the whole connection: after the refusal text the server closes
// it, and the post, notice and update request it sends next are never served; the kernel sees
// nothing of them (it sees the post of an allowed caller made afterwards, and only that).
TEST(LinkServer, RefusedConnectionIsClosedAndNeverServed) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  FakeKernel kernel;
  Link link;
  link.folder.write("/config/sdkiplist.dat", "127.0.0.2\r\n");
  ASSERT_TRUE(link.start(db, kernel.port()));
  ASSERT_TRUE(link.wait_registered());

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  // The port is chosen at the connect, knowing the server's address: a port chosen at the bind
  // may already stand in a connection to the server (many tests connect at once) and the
  // connect would fail.
  const int one = 1;
  ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one));
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(link.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  auto read_all = [&](int first_wait_ms) {
    std::string out;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, out.empty() ? first_wait_ms : 200) <= 0) return out;
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out + (n == 0 ? "<closed>" : "<reset>");
      out.append(buf, static_cast<size_t>(n));
    }
  };
  const std::string dummy = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(dummy.size()), send(fd, dummy.data(), dummy.size(), MSG_NOSIGNAL));
  std::string refusal = read_all(3000);
  EXPECT_NE(refusal.find("Your IP ( 127.0.0.1 ) isn't allowing."), std::string::npos) << refusal;
  const char* later[] = {
      "GET /post.sdk?recv=2&send=1&msg=sneaked HTTP/1.1\r\n\r\n",
      "GET /notify.sdk?recv=2&send=1&msgtype=1&showtime=5&showsize=10_20&showpos=1&title=T&msg=n HTTP/1.1\r\n\r\n",
      "GET /update.sdk?type=3 HTTP/1.1\r\n\r\n",
  };
  std::string after;
  for (const char* text : later) {
    (void)send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    after += read_all(3000);
  }
  close(fd);
  EXPECT_EQ(std::string::npos, after.find("OK")) << after;
  if (refusal.find("<closed>") == std::string::npos && refusal.find("<reset>") == std::string::npos) {
    EXPECT_TRUE(after.rfind("<closed>", 0) == 0 || after.rfind("<reset>", 0) == 0) << "the connection stayed open: " << after;
  }

  // An allowed caller's post reaches the kernel; it is the only message the kernel got.
  std::string reply = request(link.port, "GET /post.sdk?recv=2&send=1&msg=allowed HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(body_of(reply), "OK");
  ASSERT_EQ(kernel.wait_for(1002, 1).size(), 1u);
  size_t posts = 0, reloads = 0;
  for (auto& p : kernel.packets()) {
    uint32_t command = kv::packet_command(p.data());
    if (command == 1002) {
      ++posts;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 28)), "Alice : allowed");
    }
    if (command == 4003) ++reloads;
  }
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(reloads, 0u);
}

// The SDK port keeps no caller: one that was answered and then says nothing is closed once quiet
// for the idle time.
TEST(LinkServer, AnAnsweredCallerIsClosedOnceQuiet) {
  ::setenv("KORVU_PUMP_IDLE_MS", "600", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  FakeKernel kernel;
  Link link;
  ASSERT_TRUE(link.start(db, kernel.port()));
  ASSERT_TRUE(link.wait_registered());
  const int fd = kvtest::connect_loopback(link.port);
  ASSERT_GE(fd, 0);
  const std::string index = "GET / HTTP/1.1\r\nHost: sdk\r\n\r\n";
  ASSERT_EQ(send(fd, index.data(), index.size(), MSG_NOSIGNAL), static_cast<ssize_t>(index.size()));
  std::string got;
  bool closed = false;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(got.find("Korvu SDK Server is working."), std::string::npos);
  EXPECT_TRUE(closed) << "the caller was answered and then kept";
}

TEST(LinkServer, PostsWithoutAKernelLinkAnswerER) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  Link link;
  ASSERT_TRUE(link.start(db, 1));  // nothing listens on port 1
  EXPECT_EQ(body_of(request(link.port, "GET /post.sdk?recv=2&send=1&msg=hello HTTP/1.1\r\n")), "ER");
}

// The link goes where the kernel says it is: a link opened towards one kernel (as when the kernel
// had not yet written its port and the default was taken) moves on the next tick once the
// settings name another, and a post then reaches that one.
TEST(LinkServer, TheLinkFollowsTheKernelToItsWrittenPort) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  FakeKernel first, second;
  Link link;
  ASSERT_TRUE(link.start(db, first.port()));
  ASSERT_TRUE(link.wait_registered());
  ASSERT_EQ(first.wait_for(6701, 1).size(), 1u);
  link.main->tick();  // nothing moved: the link stays
  EXPECT_TRUE(link.main->registered());
  kv::profile_write_int(link.main->settings_path(), "base", "kernelport_run", second.port());
  link.main->tick();
  ASSERT_EQ(second.wait_for(6701, 1).size(), 1u);
  ASSERT_TRUE(link.wait_registered());
  EXPECT_EQ(body_of(request(link.port, "GET /post.sdk?recv=2&send=1&msg=moved HTTP/1.1\r\n")), "OK");
  EXPECT_EQ(second.wait_for(1002, 1).size(), 1u);
  for (const auto& p : first.packets()) EXPECT_NE(kv::packet_command(p.data()), 1002u);  // its link was closed
}

}  // namespace
