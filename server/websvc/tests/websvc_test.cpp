// The web service in this process over loopback, with a token table of the test's own: the port
// it takes and announces, the body-size setting, a database that cannot be asked, and how a
// stored file is served (exact bytes, Last-Modified, a range). The whole road against the real
// installation and the kernel's tokens is the stack test of tests/e2e.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "framework/utils.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/websvc/websvc.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace {

using namespace kv::websvc;

// Tokens of the test: uid -> token; `down` answers that the database cannot be asked.
class TableTokens : public Tweb_tokens {
 public:
  explicit TableTokens(std::map<uint32_t, std::string> rows, bool down = false) : rows_(std::move(rows)), down_(down) {}
  tag_token_result check(uint32_t uid, std::string_view token) override {
    if (down_) return tag_token_result::unavailable;
    auto it = rows_.find(uid);
    return it != rows_.end() && it->second == token ? tag_token_result::valid : tag_token_result::refused;
  }

 private:
  std::map<uint32_t, std::string> rows_;
  bool down_;
};

class WebService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(kv::make_dirs(root_ + "/config"));
    base_ = kvtest::free_base_port();
  }
  void TearDown() override { web_.stop(); }
  bool start(const std::string& extra, std::unique_ptr<Tweb_tokens> tokens, const tag_web_limits& limits = {}) {
    EXPECT_TRUE(kv::write_file_atomic(root_ + "/config/svrconfig.ini", "[base]\nwebport=" + std::to_string(base_) + "\n" + extra));
    tag_websvc_options o;
    o.bind_address = "127.0.0.1";
    o.limits = limits;
    o.tokens = std::move(tokens);
    return web_.start(root_, std::move(o));
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", web_.port()); }

  kvtest::TempDir dir_{"kvwebsvc"};
  const std::string root_ = dir_.path();
  int base_ = 0;
  Tsvr_main web_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

TEST_F(WebService, TakesTheFirstFreePortAndAnnouncesIt) {
  // The base is taken by another program: the service takes the next free one.
  httplib::Server other;
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", base_));
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{})));
  EXPECT_GT(web_.port(), base_);
  EXPECT_EQ(kv::profile_get_int(root_ + "/config/svrconfig.ini", "base", "webport_run", 0), web_.port());
  for (const char* folder : {"/data/photo", "/data/object", "/data/temp", "/data/transfer", "/webroot/files"}) {
    EXPECT_TRUE(kv::dir_exists(root_ + folder)) << folder;
  }
  const int port = web_.port();
  web_.stop();
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  EXPECT_FALSE(c.Get("/files/x")) << "nothing answers after the stop";
}

TEST_F(WebService, WithoutSettingsNothingStarts) {
  tag_websvc_options o;
  o.tokens = std::make_unique<TableTokens>(std::map<uint32_t, std::string>{});
  EXPECT_FALSE(web_.start(root_, std::move(o)));
  EXPECT_EQ(web_.port(), 0);
}

TEST_F(WebService, ServesStoredBytesWithTheirTimeAndRanges) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  const std::string body = pattern(300000);
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/transfer/big.bin", body));
  struct timeval times[2] = {{1463126829, 0}, {1463126829, 0}};
  ASSERT_EQ(::utimes((root_ + "/data/transfer/big.bin").c_str(), times), 0);
  auto c = client();
  auto r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/big.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == body);
  EXPECT_EQ(r->get_header_value("Last-Modified"), "Fri, 13 May 2016 08:07:09 GMT");
  r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/big.bin",
            httplib::Headers{{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body == body.substr(1000, 1000));
  // A folder is no file.
  ASSERT_TRUE(kv::make_dirs(root_ + "/data/transfer/sub"));
  r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/sub");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(WebService, BodiesAboveTheSettingAreRefusedAndNotStored) {
  ASSERT_TRUE(start("[web]\nmaxbodymb=1\n", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  EXPECT_EQ(web_.max_body(), 1u << 20);
  auto c = client();
  const struct {
    size_t bytes;
    int status;
  } rows[] = {{(1u << 20) + 1, 413}, {1000, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    std::string name = "part-" + std::to_string(row.bytes) + ".bin";
    httplib::MultipartFormDataItems items = {{"korvu", pattern(row.bytes), name, "application/octet-stream"}};
    auto r = c.Post("/data/fun_data_uploadobject.php?userid=7&userpw=tok-7", items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(kv::file_exists(root_ + "/data/object/" + name), row.status == 200);
  }
}

TEST_F(WebService, ADatabaseThatCannotBeAskedServesNoDataButFiles) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}}, true)));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/photo/7s", "png"));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/korvu_update.exe", "update"));
  auto c = client();
  auto r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=photo/7s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = c.Get("/files/korvu_update.exe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "update");
}

TEST_F(WebService, TheLogoIsServedWithoutSignInAndOnlyByAPlainName) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{})));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/img/logo.bmp", "BMlogo"));
  auto c = client();
  struct Row {
    const char* what;
    const char* path;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"the installation's logo", "/img/logo.bmp", 200, "BMlogo"},
      {"a picture the installation lacks", "/img/other.bmp", 404, nullptr},
      {"a way out of the folder", "/img/..%2Fconfig%2Fsvrconfig.ini", 400, nullptr},
      {"a sub-folder", "/img/a%2Fb.bmp", 400, nullptr},
  };
  for (const Row& row : rows) {
    auto r = c.Get(row.path);
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(r->status, row.status) << row.what;
    if (row.body != nullptr) EXPECT_EQ(r->body, row.body) << row.what;
  }
}

// A raw connection that sends what it is given and is then left alone.
class Dawdler {
 public:
  Dawdler(int port, const char* from, const std::string& sent) : fd_(kvtest::connect_loopback(port, from)) {
    if (fd_ >= 0 && ::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Dawdler() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dawdler(const Dawdler&) = delete;
  Dawdler& operator=(const Dawdler&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& more) {
    return ::send(fd_, more.data(), more.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(more.size());
  }
  // The server ended the connection (end of stream or reset); what it sent before is collected.
  bool closed() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

const std::string kPartialHead = "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// 400 connections from two addresses send part of a request head and then nothing: an honest
// request is answered while every one of them is still open, so it waited for none of them to be
// given up (the head time is a minute here, so that a slow run gives none up either).
TEST_F(WebService, HonestRequestsAreAnsweredWhileStrangersDawdle) {
  tag_web_limits limits;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 400; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), i % 2 ? "127.0.0.2" : "127.0.0.3", kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  auto c = client();
  c.set_read_timeout(120);
  auto r = c.Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  size_t open = 0;
  for (auto& d : dawdlers) open += d->closed() ? 0 : 1;
  EXPECT_EQ(open, dawdlers.size()) << "the answer came only once dawdlers were given up";
}

// Connections from one address whose heads came whole but whose bodies come slower than the head
// (a large upload announced, one byte sent, then nothing) hold a worker each while it waits for
// the body: one address is served by its share of the workers only, so a request from another
// address is answered while every one of them is still open.
TEST_F(WebService, OneAddressWithSlowBodiesHoldsOnlyItsShareOfTheWorkers) {
  tag_web_limits limits;
  limits.workers = 4;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  const std::string slow_body =
      "POST /data/fun_data_uploadtemp.php?savename=a.bin&userid=7&userpw=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\nx";
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 16; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", slow_body));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  auto c = client();
  c.set_read_timeout(120);
  auto r = c.Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  size_t open = 0;
  for (auto& d : dawdlers) open += d->closed() ? 0 : 1;
  EXPECT_EQ(open, dawdlers.size()) << "the answer came only once slow bodies were given up";
}

// One address holds its share of open connections: past it a connection is closed at once, and
// another address is served meanwhile.
TEST_F(WebService, OneAddressHoldsOnlyItsShare) {
  tag_web_limits limits;
  limits.per_address = 8;
  limits.head_timeout_ms = 60000;  // only the share closes a connection here
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 12; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  size_t closed = 0;
  auto count_closed = [&] {
    closed = 0;
    for (auto& d : dawdlers) closed += d->closed() ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(kvtest::eventually([&] { return count_closed() >= 4; }));
  EXPECT_TRUE(kvtest::stays([&] { return count_closed() == 4; })) << closed << " closed";
  auto r = client().Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Many addresses each at their share: the open connections stay within the descriptors the
// process may open less a reserve for the files it serves and its database connections, and a
// connection past that is closed at once.
TEST_F(WebService, ManyAddressesLeaveTheDescriptorReserve) {
  tag_web_limits limits;
  limits.descriptor_limit = 64;  // a share of 4 from one address, 32 connections at most
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 48; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 4);
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), from.c_str(), kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  size_t closed = 0;
  auto count_closed = [&] {
    closed = 0;
    for (auto& d : dawdlers) closed += d->closed() ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(kvtest::eventually([&] { return count_closed() >= 16; })) << closed << " closed";
  EXPECT_TRUE(kvtest::stays([&] { return count_closed() == 16; })) << closed << " closed";
}

// Heads that trickle in a byte at a time: the gate looks at each byte a bounded number of times,
// not at the whole head again at each byte (20 heads of 6,000 bytes would cost it 360 MB of
// copies, stalling every other head behind them); each head is answered once whole.
TEST_F(WebService, TrickledHeadsAreLookedAtOnceNotOverAndOver) {
  tag_web_limits limits;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", kPartialHead + "X-Slow: "));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
    sent += kPartialHead.size() + 8;
  }
  for (int round = 0; round < 6000; ++round) {
    for (auto& d : dawdlers) ASSERT_TRUE(d->send("a"));
    sent += dawdlers.size();
  }
  for (auto& d : dawdlers) ASSERT_TRUE(d->send("\r\n\r\n"));
  sent += 4 * dawdlers.size();
  for (auto& d : dawdlers) {
    ASSERT_TRUE(kvtest::eventually([&] { return d->closed(); }, 30000));
    EXPECT_NE(d->got().find("hello"), std::string::npos) << d->got();
  }
  EXPECT_LT(web_.head_bytes_looked_at(), 8 * sent);
}

// A request head must come whole within the head time of the accept, however it trickles in,
// and within its bound; one that comes in pieces in time is answered.
TEST_F(WebService, AHeadLateOrTooLongIsRefused) {
  tag_web_limits limits;
  limits.head_timeout_ms = 400;
  limits.head_max = 1024;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  struct Row {
    const char* what;
    std::string first;
    std::string rest;  // sent right after the first part
    bool trickle;      // then one more byte of a header value at every look
    bool answered;
  };
  const Row rows[] = {
      {"a head that trickles in and is never whole", kPartialHead + "X-Slow: ", "", true, false},
      {"a head longer than its bound", kPartialHead + "X-Long: " + std::string(2000, 'a'), "", true, false},
      {"a head in two pieces, whole in time", kPartialHead, "\r\n", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Dawdler d(web_.port(), "127.0.0.2", row.first);
    ASSERT_TRUE(d.ok());
    if (!row.rest.empty()) {
      ASSERT_TRUE(d.send(row.rest));
    }
    ASSERT_TRUE(kvtest::eventually(
        [&] {
          if (d.closed()) return true;
          if (row.trickle) d.send("a");
          return false;
        },
        10000, 50));
    EXPECT_EQ(d.got().find("hello") != std::string::npos, row.answered) << d.got();
  }
}

}  // namespace
